/*
 * Gives threads an alternate signal stack through a thread_local object, whose constructor maps
 * and registers the memory and whose destructor undoes both at thread end.
 */
#include "platform/thread.hpp"

#include <csignal>

#include <sys/mman.h>

namespace velotrix::platform {

namespace {

class SignalStack {
public:
    SignalStack() {
        void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Failure here or below leaves memory_ null: the thread runs on without the extra stack.
        if (mem == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = mem;
        ss.ss_size = kSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(mem, kSize);
            return;
        }
        memory_ = mem;
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;
    ~SignalStack() {
        if (!memory_) return;
        stack_t off{};
        // Disabled before unmapping, so the kernel never holds a stack address that is gone.
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory_, kSize);
    }

private:
    // The reporter formats text and sends one HTTP request from the handler.
    static constexpr std::size_t kSize = std::size_t{1} << 20;
    void* memory_ = nullptr;
};

}  // namespace

// Later calls on the same thread find the object already built.
void ensure_signal_stack() { thread_local SignalStack stack; }

std::thread start_thread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        ensure_signal_stack();
        body();
    });
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace velotrix::platform
