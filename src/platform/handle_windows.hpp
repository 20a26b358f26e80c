/*
 * Gives a Windows handle a single owner: moving passes it on, and destruction or reset closes it.
 */
#pragma once
// A Windows handle closed when it goes out of scope (platform files only).

#include <windows.h>

#include <utility>

namespace velotrix::platform {

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h; }
    // Both values count as empty, since CreateFileW fails with INVALID_HANDLE_VALUE and other
    // calls with null.
    explicit operator bool() const { return h && h != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h, nullptr); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

}  // namespace velotrix::platform
