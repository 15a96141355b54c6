// usb-notify: hands one request to the host's USB service and prints its
// textual answer. Callers learn of failures only from the exit status: the
// tool writes nothing but the answer.
#include "trans_owner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kEndpoint = "/var/rvl/.tovusb";
constexpr size_t kBodySize = 256; // text of at most 255 characters and its NUL

constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;

// Argument counts, the program name included.
constexpr int kArgcOneValue = 3;   // usb-notify MODE VALUE
constexpr int kArgcFourFields = 6; // usb-notify MODE F1 F2 F3 F4

enum Mode : int32_t { kModeDevice = 0, kModeFields = 1, kModeText = 2 };

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// Start of the bus-device pair ("B-D...") in a kernel device path: the first
// "/" behind the first "usb<digit>", when a digit follows it; otherwise null.
const char* get_device_number_from_path(const char* path)
{
    if (!path)
        return nullptr;
    size_t length = strlen(path);
    if (length < 5)
        return nullptr;
    for (size_t i = 0; i < length - 4; ++i) {
        if (strncmp(path + i, "usb", 3) != 0 || !IsDigit(path[i + 3]))
            continue;
        const char* slash = strchr(path + i + 1, '/');
        if (!slash || !IsDigit(slash[1]))
            return nullptr;
        return slash + 1;
    }
    return nullptr;
}

namespace {

// Device number of a bus-device pair: bus in the high 16 bits plus the low
// 16 bits of the device, modulo 2^32.
bool FormatDeviceNumber(const char* path, char* body)
{
    const char* pair = get_device_number_from_path(path);
    if (!pair)
        return false;
    unsigned bus = 0, device = 0;
    if (sscanf(pair, "%u-%u", &bus, &device) != 2)
        return false;
    uint32_t number = (static_cast<uint32_t>(bus) << 16) + (device & 0xFFFFu);
    snprintf(body, kBodySize, "%u", number);
    return true;
}

bool BuildBody(int32_t mode, int argc, char** argv, char* body)
{
    switch (mode) {
    case kModeDevice:
        return FormatDeviceNumber(argv[2], body);
    case kModeFields:
        // Four fields are needed; a single value after the mode is refused.
        if (argc != kArgcFourFields)
            return false;
        snprintf(body, kBodySize, "%s#%s#%s#%s", argv[2], argv[3], argv[4], argv[5]);
        return true;
    case kModeText:
        snprintf(body, kBodySize, "%s", argv[2]);
        return true;
    default:
        return false;
    }
}

// Writes the answer byte by byte up to its length or its first NUL.
void PrintAnswer(const Trans_msg& reply)
{
    if (reply.length == 0 || !reply.body)
        return;
    const auto* text = static_cast<const char*>(reply.body);
    for (uint32_t i = 0; i < reply.length && text[i] != '\0'; ++i)
        putchar(text[i]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != kArgcOneValue && argc != kArgcFourFields)
        return kStatusFailed;
    auto mode = static_cast<int32_t>(strtol(argv[1], nullptr, 10));
    char body[kBodySize] = {};
    if (!BuildBody(mode, argc, argv, body))
        return kStatusFailed;

    TransConnection connection;
    if (connection.open(kEndpoint) != 0)
        return kStatusFailed;
    TransMessage reply;
    if (Trans_send_msg(connection.get(), mode, body, static_cast<uint32_t>(strlen(body) + 1), 0) == 0 &&
        reply.receive(connection.get()) == 0)
        PrintAnswer(reply.msg());
    return kStatusDone;
}
