/*
 * Catches unhandled exceptions through the system's filter and abort() through the SIGABRT
 * handler, as they arrive by separate ways. Both start the watchdog and then call the registered
 * handler; an exception afterwards goes on to the system, while an abort ends the process here.
 */
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/faults.hpp"

namespace velotrix::platform {

namespace {

constexpr DWORD kWatchdogMilliseconds = 10000;
constexpr UINT kAbortExitCode = 3;  // what the C runtime's abort() exits with

void (*g_on_fault)(const char*) = nullptr;

// Answers string literals only, so naming the fault allocates nothing in a process that may be
// damaged.
const char* exception_text(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "fatal exception EXCEPTION_ACCESS_VIOLATION (segmentation fault)";
        case EXCEPTION_STACK_OVERFLOW:
            return "fatal exception EXCEPTION_STACK_OVERFLOW (stack overflow)";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "fatal exception EXCEPTION_INT_DIVIDE_BY_ZERO (arithmetic exception)";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "fatal exception EXCEPTION_ILLEGAL_INSTRUCTION (illegal instruction)";
        case EXCEPTION_IN_PAGE_ERROR:
            return "fatal exception EXCEPTION_IN_PAGE_ERROR (bus error)";
        default:
            return "fatal exception";
    }
}

// A handler stuck on a lock the faulting code held must not keep a dead program alive.
void start_watchdog() {
    // Detached because nobody waits for it: either the process ends first and takes the thread
    // along, or the thread ends the process.
    std::thread([] {
        Sleep(kWatchdogMilliseconds);
        TerminateProcess(GetCurrentProcess(), kAbortExitCode);
    }).detach();
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    if (g_on_fault) {
        start_watchdog();
        g_on_fault(exception_text(info->ExceptionRecord->ExceptionCode));
    }
    // Hands the exception on to the system's default treatment, so the process ends with the
    // exception's own code.
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
    if (g_on_fault) {
        start_watchdog();
        g_on_fault("fatal signal SIGABRT (aborted)");
    }
    die_aborted();
}

}  // namespace

void on_fatal_faults(void (*on_fault)(const char* text)) {
    g_on_fault = on_fault;
    SetUnhandledExceptionFilter(on_exception);
    std::signal(SIGABRT, on_abort);
}

void die_aborted() {
    // Ends the process without raising SIGABRT, so on_abort is not entered again; the _Exit below
    // keeps the promise not to return should this call fail.
    TerminateProcess(GetCurrentProcess(), kAbortExitCode);
    std::_Exit(kAbortExitCode);
}

void write_stderr(std::string_view text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    // A program without a console may have no error stream at all; the text is then dropped.
    while (!text.empty() && err && err != INVALID_HANDLE_VALUE) {
        DWORD wrote = 0;
        if (!WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

}  // namespace velotrix::platform
