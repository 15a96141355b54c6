// libFuzzer target over the daemon's request readers: the input is one
// received request body, handed to the handler its first byte names, as the
// dispatcher does. Only parse runs: call would start lpadmin.
#include "api_handlers.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::unique_ptr<ApiHandlerBase> handler;
    switch (data[0]) {
    case 1: handler = std::make_unique<ApiHandlerAddPrinter>(); break;
    case 2: handler = std::make_unique<ApiHandlerDeletePrinter>(); break;
    case 3: handler = std::make_unique<ApiHandlerEnumPrinter>(); break;
    default: return 0;
    }
    // An exact-size heap copy, so reading one byte too far is caught.
    std::vector<uint8_t> body(data, data + size);
    handler->parse(body.data(), body.size());
    return 0;
}
