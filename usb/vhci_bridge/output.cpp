// Standard output: how the bridge's messages and URB trace lines leave the
// process.
//
// On a terminal each line goes out as it is printed. Anywhere else (the
// journal's stream, a pipe, a file) lines are gathered and written out
// together at least every OUTPUT_INTERVAL_MS: every control URB prints two
// lines, and a write for each - a system call, and a wake-up of whoever reads
// them - costs more than carrying the URB itself. The text and its order are
// the same either way. A thread of its own writes out what is waiting, so no
// line waits longer than that for a thread that is busy or blocked; a stop
// by SIGTERM, SIGINT or SIGHUP writes out what is waiting before the signal
// ends the process, as it did before.
#include "vhci_bridge.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

namespace {

constexpr long OUTPUT_INTERVAL_MS = 50;
constexpr size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

char output_buffer[OUTPUT_BUFFER_SIZE];

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int stop : STOP_SIGNALS)
        sigaddset(&set, stop);
    return set;
}

// Writes out what is waiting every OUTPUT_INTERVAL_MS; on a stop signal,
// writes it out and lets the signal end the process.
void* output_thread(void*)
{
    const sigset_t set = stop_signals();
    const timespec interval = {0, OUTPUT_INTERVAL_MS * 1000000L};
    for (;;) {
        int stop = sigtimedwait(&set, nullptr, &interval);
        if (__fpending(stdout) > 0)
            fflush(stdout);
        if (stop > 0) {
            signal(stop, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, stop);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(stop);
        }
    }
    return nullptr;
}

} // namespace

void start_output()
{
    if (isatty(STDOUT_FILENO)) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        return;
    }
    setvbuf(stdout, output_buffer, _IOFBF, sizeof(output_buffer));
    // The stop signals are taken by the output thread alone: blocked here,
    // before any other thread exists, so every thread inherits the mask.
    const sigset_t set = stop_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int error = pthread_create(&thread, &attributes, output_thread, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // Without the thread, nothing would write out a quiet bridge's lines.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
}
