// The bridge's entry file compiled for the stream fuzz target: the handshake
// (handle_new_client) and the hub side's tear-down live there beside main,
// which is renamed so libFuzzer's own main is the program's.
#define main vhci_bridge_main
#include "main.cpp"
#undef main

// The write pump serves the driver-to-client direction, which the stream
// does not reach; the entry's connection loop is never run here.
int client_write(VHCI_SERVICE_DATA*) { __builtin_trap(); }

// Set up by main alone, which is never run here either: the fuzzer keeps its
// own standard output and signal handling.
void start_output() { __builtin_trap(); }
