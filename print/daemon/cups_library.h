// libcups as the printer listing uses it, loaded by the connection process
// that first lists printers. The daemon itself does not map libcups and the
// thirty-odd libraries that come with it: every connection process is a fork
// of the daemon, each mapping makes the fork and the child's exit dearer, and
// some of those libraries register fork handlers, which the daemon's fork
// leaves out (tov_cups_server.cpp). Only a listing needs CUPS.
#pragma once

#include <cups/cups.h>

struct CupsCalls {
    decltype(&cupsSetUser) setUser;
    decltype(&cupsGetDests) getDests;
    decltype(&cupsFreeDests) freeDests;
    // With no server name: closes the connection to the scheduler that libcups
    // keeps for the next request (the next one opens a new connection).
    decltype(&cupsSetServer) setServer;
};

// The calls, libcups being loaded on the first use in this process; null,
// traced, when it cannot be loaded. It stays loaded until the process ends.
const CupsCalls* OpenCups();
