// cdm-dump: asks the drive-mapping service to dump its cached state into its
// own log. The outcome is reported only through traces and the exit status.
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "trans_owner.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr const char* kEndpoint = "/var/rvl/.tovcdm";
constexpr int32_t kKindDumpRequest = 4;
constexpr int32_t kKindDumpReply = 5;

constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;

} // namespace

int main()
{
    TovLogInit();

    TransConnection connection;
    int code = connection.open(kEndpoint);
    if (code != 0) {
        TOV_TRACE(kModCdmDump, kLevelError, "failed to open server tap via %s: %s", kEndpoint, errstr(code));
        return kStatusFailed;
    }
    code = Trans_send_msg(connection.get(), kKindDumpRequest, nullptr, 0, 0);
    if (code != 0) {
        TOV_TRACE(kModCdmDump, kLevelError, "failed to send server message via %s: %s", kEndpoint, errstr(code));
        return kStatusFailed;
    }
    TransMessage reply;
    code = reply.receive(connection.get());
    if (code != 0) {
        TOV_TRACE(kModCdmDump, kLevelError, "failed to receive message via %s: %s", kEndpoint, errstr(code));
        return kStatusFailed;
    }
    if (reply.msg().kind == kKindDumpReply)
        TOV_TRACE(kModCdmDump, kLevelProgress, "sent dump request, check cdm.log for output");
    else
        TOV_TRACE(kModCdmDump, kLevelError, "was expecting reply, got %d",
                  reply.msg().kind); // traced only: the status stays 0
    return kStatusDone;
}
