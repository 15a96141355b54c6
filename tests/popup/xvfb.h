// A private X server (Xvfb) for one test process: suites run in parallel
// under ctest -j, so each process gets a display of its own.
#pragma once

#include "harness.h"

#include <map>
#include <memory>
#include <string>

namespace popuptest {

class XServer {
public:
    XServer() = default;
    ~XServer() { stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Starts Xvfb on the first free display number and waits until it
    // accepts clients. False (with the reason in error()) when it did not.
    bool start();
    // Asks the server to end (SIGTERM) so that it removes its socket and lock.
    void stop();
    const std::string& display() const { return display_; } // ":N"
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<tovtest::Process> process_;
    std::string display_, error_;
};

// Environment for a client of that server: DISPLAY, and leak reports of a
// sanitizer build limited to our own code (GTK and its libraries keep
// process-lifetime caches that leak checkers report).
std::map<std::string, std::string> client_env(const XServer& server);
// Sends the window WM_DELETE_WINDOW through WM_PROTOCOLS, as a window
// manager does when the user clicks the close box (xdotool's windowclose
// destroys the window instead).
bool send_delete_window(const XServer& server, const std::string& window);

// The suppression file used by client_env.
const std::string& leak_suppressions();

} // namespace popuptest
