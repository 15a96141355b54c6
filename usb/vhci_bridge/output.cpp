// Standard output: how the bridge's messages and URB trace lines leave the
// process.
//
// Each line is written out as soon as it is complete, whatever standard
// output is (a terminal, a pipe, a file, the journal's stream): a line the
// bridge printed is where its reader finds it even if the bridge is killed
// or crashes right after. Nothing is kept back for later, so nothing needs
// writing out when the bridge stops, and stop signals keep the action the
// bridge was started with.
#include "vhci_bridge.h"

#include <cstdio>

void start_output()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
}
