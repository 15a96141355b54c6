#include "tov_cups_handler.h"

#include "tov_cups_protocol.h"
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovspool.h"

#include <cstdlib>

int TovSocketTransfer::receive(void** data, unsigned long* size, int flags)
{
    unsigned char* body = nullptr;
    unsigned int length = 0;
    int status = TovPrnTransRecvData(fd, &body, &length, flags);
    if (status == 0) {
        *data = body;
        *size = length;
    }
    return status;
}

int TovSocketTransfer::send(void* data, unsigned long size, int flags)
{
    if (!data) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Parameter invalid.");
        return TOV_E_INVALID;
    }
    ReplyHeader header {kReplyType, static_cast<uint32_t>(size), 0};
    int status = TovPrnTransSendData(fd, reinterpret_cast<unsigned char*>(&header), sizeof(header), flags);
    if (status != 0)
        return status;
    return TovPrnTransSendData(fd, static_cast<unsigned char*>(data), static_cast<unsigned>(size), flags);
}

void TovCUPSHandler::receiveMessage(int fd)
{
    TovSocketTransfer transfer(fd);
    if (fd < 0) {
        TOV_TRACE(kModPrintDaemon, kLevelError, "Invalid parameter.");
        return;
    }
    // Who asks decides what may be done for them.
    api.setPeer(ReadPeer(fd));
    void* request = nullptr;
    void* reply = nullptr;
    for (;;) {
        unsigned long length = 0;
        unsigned long replyLength = 0;
        int status = transfer.receive(&request, &length, 0);
        if (status == TOV_E_PEER_CLOSED) {
            TOV_TRACE(kModPrintDaemon, kLevelProgress, "Connection shutdown. Read length %d.",
                      static_cast<int>(length));
            return;
        }
        if (status != 0) {
            TOV_TRACE(kModPrintDaemon, kLevelError, "Receive message header error, %d.", status);
            return;
        }
        TOV_TRACE(kModPrintDaemon, kLevelProgress, "Get message body length: %d.", static_cast<int>(length));
        if (length == 0) {
            // An empty message is not dispatched; the client is given a pause.
            free(request);
            request = nullptr;
            TovSleep(1000);
            continue;
        }
        status = api.run(request, length, &reply, &replyLength);
        if (status != 0)
            TOV_TRACE(kModPrintDaemon, kLevelError, "Run API error, %d.", status);
        if (replyLength != 0) {
            transfer.send(reply, replyLength, 0);
            free(reply);
            reply = nullptr;
        }
        free(request);
        request = nullptr;
    }
}
