/*
 * Gets the idle time from two sources in turn, both in milliseconds. The X screensaver extension
 * is asked first, over a connection set up on the first call and then kept. If it gives no figure,
 * gdbus runs as a child process and its printed answer is parsed. A failure in either source
 * becomes nullopt, so the caller sees no reason for it.
 */
#include <dlfcn.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/idle.hpp"
#include "platform/process.hpp"

namespace velotrix::platform {
namespace {

// The few Xlib and XScreenSaver entries needed, loaded at run time: a machine without them (a
// server, a Wayland-only session) still runs the program and asks the desktop instead.
struct XScreenSaverInfo {
    // libXss allocates and fills this struct, so the order and types of the fields must match its
    // own layout.
    unsigned long window;
    int state;
    int kind;
    unsigned long til_or_since;
    unsigned long idle;
    unsigned long eventMask;
};
using Display = void;
using OpenDisplay = Display* (*)(const char*);
using DefaultRootWindow = unsigned long (*)(Display*);
using QueryExtension = int (*)(Display*, int*, int*);
using AllocInfo = XScreenSaverInfo* (*)();
using QueryInfo = int (*)(Display*, unsigned long, XScreenSaverInfo*);

struct XIdle {
    Display* display = nullptr;
    DefaultRootWindow root = nullptr;
    QueryInfo query = nullptr;
    XScreenSaverInfo* info = nullptr;
    bool usable = false;

    // Each early return leaves usable false, which keeps x_idle from calling through a null
    // pointer. The libraries are not closed, since root and query point into them.
    XIdle() {
        if (!std::getenv("DISPLAY")) return;
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xss = x11 ? ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!xss) return;
        auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
        root = reinterpret_cast<DefaultRootWindow>(::dlsym(x11, "XDefaultRootWindow"));
        auto has = reinterpret_cast<QueryExtension>(::dlsym(xss, "XScreenSaverQueryExtension"));
        auto alloc = reinterpret_cast<AllocInfo>(::dlsym(xss, "XScreenSaverAllocInfo"));
        query = reinterpret_cast<QueryInfo>(::dlsym(xss, "XScreenSaverQueryInfo"));
        if (!open || !root || !has || !alloc || !query) return;
        // A null name makes XOpenDisplay read DISPLAY, checked above.
        display = open(nullptr);
        int event_base = 0, error_base = 0;
        if (!display || !has(display, &event_base, &error_base)) return;
        info = alloc();
        usable = info != nullptr;
    }
};

std::optional<std::chrono::milliseconds> x_idle() {
    // One connection for the program's life, used by one caller at a time (Xlib is not thread-safe).
    static std::mutex mutex;
    // Never deleted, so no exit-time destructor can pull it from under a running thread. A failed
    // set-up is kept too: later calls go straight to the desktop's monitor.
    static XIdle* x = new XIdle;
    std::lock_guard lock(mutex);
    // The query returns 0 on failure, and info then holds no valid figure.
    if (!x->usable || !x->query(x->display, x->root(x->display), x->info)) return std::nullopt;
    return std::chrono::milliseconds(x->info->idle);
}

// GNOME's idle monitor answers "(uint64 12345,)" in milliseconds.
std::optional<std::chrono::milliseconds> desktop_idle() {
    ProcessOptions options;
    options.argv = {"gdbus",
                    "call",
                    "--session",
                    "--timeout",
                    "2",
                    "--dest",
                    "org.gnome.Mutter.IdleMonitor",
                    "--object-path",
                    "/org/gnome/Mutter/IdleMonitor/Core",
                    "--method",
                    "org.gnome.Mutter.IdleMonitor.GetIdletime"};
    options.err = Stream::Discard;
    options.capture_limit = 4096;
    auto out = run(options);
    if (!out || !out->status.success()) return std::nullopt;
    std::string_view text = out->out;
    auto at = text.find("uint64 ");
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the 7 characters of "uint64 ": "(uint64 12345,)" leaves "12345,)", and from_chars
    // stops at the comma with 12345.
    text.remove_prefix(at + 7);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<UserIdle> user_idle_time() {
    if (auto ms = x_idle()) return UserIdle{*ms, "X screensaver"};
    if (auto ms = desktop_idle()) return UserIdle{*ms, "desktop idle monitor"};
    return std::nullopt;
}

}  // namespace velotrix::platform
