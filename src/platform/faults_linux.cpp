/*
 * Catches the fatal signals, passes a fixed text to the registered handler and then lets the same
 * signal end the process by its default action. The parent thus sees the true cause of death, and
 * a core dump remains possible.
 */
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "platform/faults.hpp"

namespace velotrix::platform {

namespace {

// A handler stuck (say, on a lock the faulting code held) must not keep a dead program alive:
// SIGALRM's default action ends it.
constexpr unsigned kWatchdogSeconds = 10;

void (*g_on_fault)(const char*) = nullptr;

struct FatalSignal {
    int number;
    const char* text;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "fatal signal SIGSEGV (segmentation fault)"},
    {SIGABRT, "fatal signal SIGABRT (aborted)"},
    {SIGBUS, "fatal signal SIGBUS (bus error)"},
    {SIGFPE, "fatal signal SIGFPE (arithmetic exception)"},
    {SIGILL, "fatal signal SIGILL (illegal instruction)"},
};

[[noreturn]] void die_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // A signal is blocked while its own handler runs, so without unblocking it the raise below
    // would stay pending instead of ending the process.
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    // Reached only if the raise did not end the process; the status follows the shell's
    // convention, 128 + 11 = 139 for SIGSEGV.
    std::_Exit(128 + sig);
}

void on_signal(int sig, siginfo_t*, void*) {
    if (g_on_fault) {
        ::alarm(kWatchdogSeconds);
        const char* text = "fatal signal";
        for (const auto& s : kFatalSignals) {
            if (s.number == sig) text = s.text;
        }
        g_on_fault(text);
    }
    die_by(sig);
}

}  // namespace

void on_fatal_faults(void (*on_fault)(const char* text)) {
    // Set before the signals are hooked, so a fault in between already finds it.
    g_on_fault = on_fault;
    for (const auto& s : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        // SA_ONSTACK matters only on a thread that has set up an alternate signal stack; elsewhere
        // the handler runs on the ordinary one.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(s.number, &action, nullptr);
    }
}

void die_aborted() { die_by(SIGABRT); }

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        auto n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace velotrix::platform
