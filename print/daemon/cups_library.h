// The libcups calls that the printer listing makes, gathered in one table.
// tovcupsd links libcups: a host whose libcups cannot be loaded has a daemon
// that fails at start, as the dynamic loader says, not one that lists no
// printers. The table is the one seam where the fuzz build of the request
// path puts recorders in place of the scheduler.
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

// libcups's own calls; never null.
const CupsCalls* OpenCups();
