/*
 * Starts a private Xvfb server for one test, opens an Xlib connection to it, and lets the test
 * find the panel's top-level windows, read pixels, fake pointer input and send requests a window
 * manager would send. The constructor spawns Xvfb with -displayfd, reads the display number it
 * writes, opens that display and watches the root's children; each failure stores a message in
 * error_ and stops there. The destructor closes the connection before terminating and reaping the
 * server. waitUntil drains pending events between checks of a condition, and the window queries
 * use that connection.
 */
#include "xvfb_display.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so Xvfb inherits the test's environment.
extern char** environ;

namespace cpl::test {

namespace {

// A test's panel adds its instance name after a blank.
constexpr std::string_view kPanelClass = "QUVVexaUSB Control Panel";
constexpr auto kServerStartTimeout = std::chrono::seconds(30);
// readDisplayNumber polls in slices of ten times this (200 ms), so its deadline is checked at
// least that often.
constexpr int kPollSliceMs = 20;

// The panel's window can vanish between two requests; Xlib's default handler
// would end the test process over that.
int ignoreXError(::Display*, XErrorEvent*) {
    return 0;
}

// Reads one byte at a time up to the first newline and returns what came before it, so "7\n" gives
// "7"; it returns empty on end of file, a read error or the deadline.
std::string readDisplayNumber(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A poll that times out (0) or fails (negative) just tries again until the deadline.
        if (::poll(&p, 1, kPollSliceMs * 10) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) break;  // Xvfb ended without naming a display
        if (c == '\n') return text;
        text += c;
    }
    return {};
}

// JUCE writes WM_NAME as UTF8_STRING, which XFetchName does not return.
std::string titleOf(::Display* display, ::Window window) {
    // The first property that exists (type not None) gives the title, even when it is empty or not
    // 8-bit; WM_NAME is read only when _NET_WM_NAME is absent.
    for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom property = XInternAtom(display, name, False);
        // The length is counted in 32-bit units, so at most 4096 bytes of title are read.
        if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success)
            continue;
        std::string title = data != nullptr && format == 8 ? std::string(reinterpret_cast<char*>(data), items) : "";
        if (data != nullptr) XFree(data);
        if (type != None) return title;
    }
    return {};
}

}  // namespace

// Walks PATH; an empty entry means the current directory, and "/usr/bin:/bin" stands in when PATH
// is unset. For "/a::/b" it tries /a/Xvfb, ./Xvfb, then /b/Xvfb, returning the first executable
// one, or empty.
std::string XvfbDisplay::findXvfb() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        const std::string candidate = (dir.empty() ? "." : dir) + "/Xvfb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

XvfbDisplay::XvfbDisplay(const std::string& xvfb) {
    int fds[2];
    // Close-on-exec keeps both ends out of Xvfb; only the copy made at fd 3 by dup2 survives the
    // exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A 24-bit screen, which the masking in pixel relies on.
    std::vector<std::string> args = {xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        error_ = "could not start " + xvfb;
        return;
    }
    // Stored before the display is read, so the destructor stops the server even when a later step
    // fails.
    serverPid_ = pid;

    const auto number = readDisplayNumber(fds[0], std::chrono::steady_clock::now() + kServerStartTimeout);
    ::close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb named no display";
        return;
    }
    name_ = ":" + number;
    // The handler is process-wide, so it covers every request on this connection.
    XSetErrorHandler(ignoreXError);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        error_ = "cannot open display " + name_;
        return;
    }
    // Root windows report maps and unmaps of their children, so waitUntil wakes when a panel
    // window appears or goes.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // The selection is in place on the server before the constructor returns.
    XSync(display_, False);
}

XvfbDisplay::~XvfbDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (serverPid_ > 0) {
        ::kill(serverPid_, SIGTERM);
        int status = 0;
        ::waitpid(serverPid_, &status, 0);
    }
}

// The first panel window in XQueryTree's order, which is bottom to top in stacking.
std::optional<PanelWindow> XvfbDisplay::panelWindow() {
    std::vector<PanelWindow> windows = panelWindows();
    if (windows.empty()) return std::nullopt;
    return windows.front();
}

std::vector<PanelWindow> XvfbDisplay::panelWindows() {
    std::vector<PanelWindow> found;
    if (display_ == nullptr) return found;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // Only mapped, viewable windows count; an unmapped panel is skipped.
        if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        XClassHint hint{};
        if (!XGetClassHint(display_, children[i], &hint)) continue;
        const std::string_view name = hint.res_class != nullptr ? hint.res_class : "";
        // Matches the class exactly or followed by a blank, so "QUVVexaUSB Control Panel A" counts
        // but "QUVVexaUSB Control Panel2" does not.
        const bool ours = name.substr(0, kPanelClass.size()) == kPanelClass &&
                          (name.size() == kPanelClass.size() || name[kPanelClass.size()] == ' ');
        // XGetClassHint allocates both strings; they are freed whether or not the window matched.
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (ours)
            found.push_back({children[i], attributes.x, attributes.y, attributes.width, attributes.height,
                             titleOf(display_, children[i])});
    }
    if (children != nullptr) XFree(children);
    return found;
}

int XvfbDisplay::countPanelWindows() { return static_cast<int>(panelWindows().size()); }

// Each round drains queued events, checks done, and only then compares the clock, so done is
// checked at least once even with a zero timeout; between rounds it waits up to 20 ms for the
// connection to become readable.
bool XvfbDisplay::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (display_ != nullptr && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (display_ != nullptr) {
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&p, 1, kPollSliceMs);
        }
    }
}

unsigned long XvfbDisplay::pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    // Any pixel read is masked to 0xFFFFFF at most, so ~0ul cannot be mistaken for a colour.
    if (image == nullptr) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFFul;  // 24-bit TrueColor: 0xRRGGBB
    XDestroyImage(image);
    return value;
}

bool XvfbDisplay::saveScreen(int x, int y, int width, int height, const std::string& path) {
    if (display_ == nullptr) return false;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    // A binary PPM: header, then three bytes per pixel, top row first; a 2x1 capture is "P6\n2
    // 1\n255\n" and six bytes.
    std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            const unsigned long rgb = XGetPixel(image, column, row);
            bytes.push_back(static_cast<char>((rgb >> 16) & 0xFF));
            bytes.push_back(static_cast<char>((rgb >> 8) & 0xFF));
            bytes.push_back(static_cast<char>(rgb & 0xFF));
        }
    }
    XDestroyImage(image);
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // False when the file could not be opened or written.
    return static_cast<bool>(out);
}

bool XvfbDisplay::click(int x, int y) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) return false;
    // In from the screen's far corner: JUCE takes no click from a pointer
    // that was already inside the window when it appeared, until it has
    // left and entered again.
    const int screen = DefaultScreen(display_);
    // On this server's 1024x768 screen that is (1023, 767).
    XTestFakeMotionEvent(display_, screen, DisplayWidth(display_, screen) - 1, DisplayHeight(display_, screen) - 1,
                         CurrentTime);
    XTestFakeMotionEvent(display_, screen, x, y, CurrentTime);
    // Press and release of button 1, the left button.
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    return true;
}

// Moves straight to the point without leaving the window first; clickHere can follow to click
// there.
bool XvfbDisplay::movePointer(int x, int y) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) return false;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XFlush(display_);
    return true;
}

bool XvfbDisplay::clickHere() {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) return false;
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    return true;
}

void XvfbDisplay::nudge(::Window window) {
    // Setting the property makes the server send a PropertyNotify to any client watching the
    // window, even when the value is unchanged.
    const Atom property = XInternAtom(display_, "VEXA_TEST_NUDGE", False);
    const long value = 1;
    XChangeProperty(display_, window, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XFlush(display_);
}

// Sends the WM_DELETE_WINDOW message a window manager sends for a close button; with no event mask
// it goes to the client that created the window.
void XvfbDisplay::requestClose(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

void XvfbDisplay::pretendWindowManager() {
    // A window manager's atoms exist before any client asks for them; JUCE
    // looks them up only if they exist, once, when it starts.
    for (const char* atom : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "_NET_WM_STATE",
                             "_NET_WM_NAME", "_NET_FRAME_EXTENTS", "_NET_ACTIVE_WINDOW"})
        XInternAtom(display_, atom, False);
    // The check window and the root both carry _NET_SUPPORTING_WM_CHECK pointing at the check
    // window, which is how a window manager announces itself.
    const ::Window root = DefaultRootWindow(display_);
    const ::Window check = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const long value = static_cast<long>(check);
    for (::Window w : {root, check})
        XChangeProperty(display_, w, supporting, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    // The atoms and properties exist on the server before this returns, so a panel started
    // afterwards sees them.
    XSync(display_, False);
}

}  // namespace cpl::test
