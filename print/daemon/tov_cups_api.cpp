/*
 * Carries out one request body with a handler that lives only for that request: the first byte
 * picks its class, the caller and the lpadmin time limit are set, and call runs only after parse
 * succeeds.
 */
#include "tov_cups_api.h"

#include "api_handlers.h"
#include "tov_cups_protocol.h"
#include "tov_trace_ids.h"
#include "tovbase.h"

#include <memory>
#include <new>

ApiHandlerBase* TovCUPSApi::createApiHandler(unsigned char apiId)
{
    // "T()" value-initialises: the object is zero-filled, then its constructor
    // sets the virtual table.
    switch (apiId) {
    case kApiAddPrinter: return new (std::nothrow) ApiHandlerAddPrinter();
    case kApiDeletePrinter: return new (std::nothrow) ApiHandlerDeletePrinter();
    case kApiEnumPrinter: return new (std::nothrow) ApiHandlerEnumPrinter();
    default: return nullptr;
    }
}

// size must be at least 1, because the id byte is read before parse checks the size; serve() skips
// empty messages.
int TovCUPSApi::run(void* data, unsigned long size, void** out, unsigned long* outSize)
{
    if (!data || !out || !outSize) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Invalid parameter.");
        return TOV_E_INVALID;
    }
    std::unique_ptr<ApiHandlerBase> handler(createApiHandler(*static_cast<unsigned char*>(data)));
    // Null means either an unknown id or a failed allocation; both give the same status.
    if (!handler) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Create api handler failed.");
        return TOV_E_DISPATCH;
    }
    handler->setPeer(peer);
    handler->setLpadminSeconds(lpadminSeconds);
    if (handler->parse(data, size) != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Parse api parameters failed.");
        return TOV_E_DISPATCH;
    }
    // serve() decides by outSize alone whether to send a reply, even when this fails.
    if (handler->call(out, outSize) != 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Call api failed.");
        return TOV_E_DISPATCH;
    }
    return TOV_OK;
}
