// Request dispatch: one handler object per request, chosen by the API id in
// the request's first byte.
#pragma once

#include "tov_cups_limits.h"
#include "tov_cups_peer.h"

class ApiHandlerBase {
public:
    // Checks and copies the request body; 0 or an error status.
    virtual int parse(void* data, unsigned long size) = 0;
    // Carries the request out; a handler with a reply hands over a calloc()
    // block through out and its length through outSize.
    virtual int call(void** out, unsigned long* outSize) = 0;
    virtual ~ApiHandlerBase() = default;
    // The caller on whose behalf call acts.
    void setPeer(const PeerIdentity& caller) { peer = caller; }
    // How long an lpadmin run may take.
    void setLpadminSeconds(int seconds) { lpadminSeconds = seconds; }

protected:
    PeerIdentity peer = UnknownPeer();
    int lpadminSeconds = kLpadminTimeLimitSeconds;
};

class TovCUPSApi {
public:
    // A new, zero-filled handler for apiId, or null for an unknown id.
    ApiHandlerBase* createApiHandler(unsigned char apiId);
    // Dispatches one request body: 0, 43 (the request failed) or 70.
    int run(void* data, unsigned long size, void** out, unsigned long* outSize);
    // The caller of the connection that this dispatcher serves; every
    // handler acts on its behalf.
    void setPeer(const PeerIdentity& caller) { peer = caller; }
    void setLpadminSeconds(int seconds) { lpadminSeconds = seconds; }

private:
    PeerIdentity peer = UnknownPeer();
    int lpadminSeconds = kLpadminTimeLimitSeconds;
};
