// Signal set-up of the daemon; the dispositions are inherited by every
// connection process.
#pragma once

// Installs HandleSignal for the fatal and termination signals and SIGPIPE;
// always 0 (a signal whose installation fails keeps its default).
int InitTovCUPSOnce();
// Installs HandleSignal for sig with every signal blocked while it runs and
// no flags; false (errno set) when sigaction() fails.
bool InstallHandleSignal(int sig);
// Logs the signal; returns for SIGPIPE, otherwise ends the process with the
// signal number as exit status. Async-signal-safe.
void HandleSignal(int sig);
