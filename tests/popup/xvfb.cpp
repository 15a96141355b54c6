#include "xvfb.h"

#include <X11/Xlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace popuptest {

namespace {
constexpr const char kXvfb[] = "/usr/bin/Xvfb";
constexpr int kStartMs = 20000;

// GTK+ 2 and the libraries under it keep caches for the life of the process
// (types, fonts, themes, the display connection) that leak checkers report.
constexpr const char kLeakSuppressions[] = "leak:libgtk-x11-2.0\n"
                                           "leak:libgdk-x11-2.0\n"
                                           "leak:libglib-2.0\n"
                                           "leak:libgobject-2.0\n"
                                           "leak:libgio-2.0\n"
                                           "leak:libpango\n"
                                           "leak:libfontconfig\n"
                                           "leak:libfreetype\n"
                                           "leak:libcairo\n"
                                           "leak:libgdk_pixbuf\n"
                                           "leak:libX11\n"
                                           "leak:libharfbuzz\n";

// The same list as a file for the programs the tests start; removed at exit.
struct SuppressionFile {
    SuppressionFile()
        : path((std::filesystem::temp_directory_path() / ("popup-lsan-" + std::to_string(getpid()) + ".supp"))
                   .string())
    {
        tovtest::write_file(path, kLeakSuppressions);
    }
    ~SuppressionFile() { unlink(path.c_str()); }
    std::string path;
};
} // namespace

// Read by the leak checker of a sanitizer build of this test binary.
extern "C" const char* __lsan_default_suppressions()
{
    return kLeakSuppressions;
}

bool XServer::start()
{
    tovtest::RunOptions options;
    // -displayfd: Xvfb picks the first free display itself (no race with
    // other test processes) and writes its number once it accepts clients.
    options.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    options.timeout_ms = 0;
    process_ = std::make_unique<tovtest::Process>(kXvfb, options);
    if (!process_->started()) {
        error_ = "cannot start Xvfb";
        return false;
    }
    if (!process_->wait_for_out("\n", kStartMs)) {
        error_ = "Xvfb gave no display number: " + process_->err();
        stop();
        return false;
    }
    std::string number = process_->out();
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
}

void XServer::stop()
{
    if (!process_)
        return;
    process_->signal(SIGTERM);
    process_->wait(10000);
    process_.reset();
}

const std::string& leak_suppressions()
{
    static const SuppressionFile file;
    return file.path;
}

std::map<std::string, std::string> client_env(const XServer& server)
{
    return {
        {"DISPLAY", server.display()},
        {"LSAN_OPTIONS", "suppressions=" + leak_suppressions()},
    };
}

bool send_delete_window(const XServer& server, const std::string& window)
{
    Display* display = XOpenDisplay(server.display().c_str());
    if (!display)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

} // namespace popuptest
