// Who is on the other end of a connection, and what such a caller may ask.
// Root may ask everything. Any other local user may act only on its own
// session printers: queues of the session backend that allow that user
// alone. Each check gives null when the request may go ahead, or the reason
// it is refused.
#pragma once

#include "tov_cups_protocol.h"

#include <sys/types.h>

// Longest user name kept; a longer one is treated as no name.
constexpr size_t kPeerNameSize = 256;
// Longest user name that the allow word "allow:NAME" carries whole.
constexpr size_t kAllowNameMax = 120;
// Device URIs of the session backend begin with this scheme.
constexpr const char* kSessionUriScheme = "cups-tov:";

struct PeerIdentity {
    uid_t uid;
    gid_t gid;  // primary group from the password entry, when named
    bool named; // a password entry with a name of fewer than kPeerNameSize characters
    char name[kPeerNameSize];
};

// An identity that matches nobody and is not root.
PeerIdentity UnknownPeer();
// The kernel's credentials of the process that connected on fd and its name
// from the password database; UnknownPeer() when they cannot be read.
PeerIdentity ReadPeer(int fd);
bool PeerIsRoot(const PeerIdentity& peer);

// Asks the CUPS scheduler whether the queue exists already (lpadmin would
// change it); any doubt refuses.
const char* AddRefusal(const PeerIdentity& peer, const AddPrinterRequest& request);
// Asks the CUPS scheduler about the queue; any doubt refuses.
const char* DeleteRefusal(const PeerIdentity& peer, const char* printerName);
const char* EnumRefusal(const PeerIdentity& peer, const char* userName);
// The policy text as lpadmin reads it (libcups's option parser): null when
// every option in it is one a user may set on its own session queue (see
// kUserPolicyOptions in the source), else the reason naming the first other.
const char* PolicyRefusal(const char* policy);
// A PPD file that root's lpadmin may read for peer: an absolute path without
// symbolic links, every folder and the file owned by root and not writable by
// group or others, the file a regular file that peer may read.
const char* PpdFileRefusal(const PeerIdentity& peer, const char* path);

// One level-4 record naming the request, its printer or user name, the
// peer's user id and the reason.
void TraceRefusal(const char* request, const char* name, const PeerIdentity& peer, const char* reason);
