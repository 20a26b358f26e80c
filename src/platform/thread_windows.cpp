#include "platform/thread.hpp"

#include <windows.h>

namespace velotrix::platform {

// Windows reports a stack overflow as an exception on the faulting thread; the guarantee keeps
// enough stack for the handler to run there.
void ensure_signal_stack() {
    thread_local bool done = [] {
        ULONG guarantee = 256 * 1024;
        ::SetThreadStackGuarantee(&guarantee);
        return true;
    }();
    (void)done;
}

std::thread start_thread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        ensure_signal_stack();
        body();
    });
}

void ignore_broken_pipes() {}

}  // namespace velotrix::platform
