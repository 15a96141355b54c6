// wcam-query: asks the camera service about a Video4Linux device and prints
// the number it answers, with no line end. No log and no diagnostics: callers
// read the output and the exit status.
#include "trans_owner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kEndpoint = "/var/rvl/.tovwcamsd";
constexpr const char* kDeviceMarker = "video4linux/video";
constexpr int32_t kKindDeviceQuery = 2;
constexpr int32_t kModeQuery = 0;
constexpr int kArgc = 3; // wcam-query MODE DEVPATH

constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 255;

struct __attribute__((packed)) DeviceQuery {
    int32_t reserved; // always 0
    int32_t index;    // N of ".../video4linux/videoN"
};
static_assert(sizeof(DeviceQuery) == 8);

// Index of the device behind "video4linux/video"; false when the path lacks it.
bool DeviceIndex(const char* path, int32_t* index)
{
    const char* marker = strstr(path, kDeviceMarker);
    if (!marker)
        return false;
    *index = static_cast<int32_t>(strtol(marker + strlen(kDeviceMarker), nullptr, 10));
    return true;
}

// Sends the query and prints the answer; false when there is no whole answer.
bool QueryDevice(Trans_handle handle, int32_t index)
{
    DeviceQuery query {0, index};
    TransMessage reply;
    if (Trans_send_msg(handle, kKindDeviceQuery, &query, sizeof(query), 0) != 0 || reply.receive(handle) != 0)
        return false;
    int32_t value = 0;
    bool whole = reply.msg().body && reply.msg().length >= sizeof(value);
    if (whole) {
        memcpy(&value, reply.msg().body, sizeof(value));
        char text[32] = {};
        snprintf(text, sizeof(text), "%d", value);
        printf("%s", text);
    }
    return whole;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != kArgc)
        return kStatusFailed;
    auto mode = static_cast<int32_t>(strtol(argv[1], nullptr, 10));

    TransConnection connection;
    if (connection.open(kEndpoint) != 0)
        return kStatusFailed;
    int32_t index = 0;
    if (mode == kModeQuery && (!DeviceIndex(argv[2], &index) || !QueryDevice(connection.get(), index)))
        return kStatusFailed;
    return kStatusDone;
}
