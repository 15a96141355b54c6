// Signal set-up of the daemon; the dispositions are inherited by every
// connection process.
#pragma once

// Installs HandleSignal for the fatal and termination signals and SIGPIPE;
// always 0 (a signal whose installation fails keeps its default).
int InitTovCUPSOnce();
// Logs the signal; returns for SIGPIPE, otherwise ends the process with the
// signal number as exit status. Async-signal-safe.
void HandleSignal(int sig);
