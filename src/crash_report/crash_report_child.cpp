// Fails in the way its argument names, with the crash hook installed; the crash report tests
// run it against a local endpoint (VELOTRIX_CRASH_BASE).
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <chrono>
#include <thread>

#include <sys/mman.h>

#include "crash_report/crash_report.hpp"
#include "dispatch/task_queue.hpp"

namespace {

// A page nothing may touch: a real access fault, which the sanitizers do not intercept as a null
// pointer would be.
[[gnu::noinline]] void touch_forbidden_page() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    *static_cast<volatile int*>(page) = 1;
}

// Never reached: the stack runs out first. Read at run time so the recursion is not endless as
// far as the compiler can see.
volatile int deepest = -1;

[[gnu::noinline]] int recurse(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth == deepest) return pad[0];
    return recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
    velotrix::crash_report::install();
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "throw") throw std::runtime_error("disk on fire");
    if (mode == "throw-int") throw 7;
    if (mode == "thread-throw") std::thread([] { throw std::logic_error("worker gave up"); }).join();
    if (mode == "assert") VELOTRIX_ASSERT(argc == 99);
    if (mode == "segv") touch_forbidden_page();
    if (mode == "overflow") return recurse(0);
    if (mode == "queue-overflow") {
        // A command on one of the program's own threads (the window's command thread).
        velotrix::dispatch::TaskQueue queue(1);
        queue.post([] { (void)recurse(0); });
        while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "abort") std::abort();
    if (mode == "bus") std::raise(SIGBUS);
    if (mode == "fpe") std::raise(SIGFPE);
    if (mode == "ill") std::raise(SIGILL);
    if (mode == "fault") {
        velotrix::crash_report::report_fault("command body threw");
        std::puts("still running");
        return 0;
    }
    return 3;
}
