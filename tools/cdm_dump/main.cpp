// cdm-dump: asks the drive-mapping service to dump its cached state into its
// own log. The outcome is reported only through traces and the exit status.
#include "tovbase.h"
#include "tovmsg.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kEndpoint = "/var/rvl/.tovcdm";
constexpr int32_t kKindDumpRequest = 4;
constexpr int32_t kKindDumpReply = 5;

constexpr int kTraceModule = 14;
constexpr int kLevelProgress = 2;
constexpr int kLevelError = 4;

constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;

#define CDM_TRACE(level, ...) __TovTrace(kTraceModule, level, "", "", 0, __VA_ARGS__)

} // namespace

int main()
{
    TovLogInit();

    Trans_handle handle = nullptr;
    int code = Trans_open_server(kEndpoint, &handle);
    if (code != 0) {
        CDM_TRACE(kLevelError, "failed to open server tap via %s: %s", kEndpoint, errstr(code));
        return kStatusFailed;
    }
    code = Trans_send_msg(handle, kKindDumpRequest, nullptr, 0, 0);
    if (code != 0) {
        CDM_TRACE(kLevelError, "failed to send server message via %s: %s", kEndpoint, errstr(code));
        Trans_close(handle);
        return kStatusFailed;
    }
    Trans_msg reply;
    memset(&reply, 0, sizeof(reply));
    code = Trans_recv_msg_with_limit(handle, &reply, 0);
    if (code != 0) {
        CDM_TRACE(kLevelError, "failed to receive message via %s: %s", kEndpoint, errstr(code));
        Trans_close(handle);
        return kStatusFailed;
    }
    if (reply.kind == kKindDumpReply)
        CDM_TRACE(kLevelProgress, "sent dump request, check cdm.log for output");
    else
        CDM_TRACE(kLevelError, "was expecting reply, got %d", reply.kind); // traced only: the status stays 0
    Trans_free_msg_resources(&reply);
    Trans_close(handle);
    return kStatusDone;
}
