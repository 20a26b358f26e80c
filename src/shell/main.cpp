// Entry point: the console and the crash hook first, then the sub-command or the window.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "crash_report/crash_report.hpp"
#include "platform/console.hpp"
#include "dispatch/command_table.hpp"
#include "shell/runner.hpp"

#ifdef VELOTRIX_HAVE_WINDOW
#include "shell/window/window.hpp"
#endif
#ifdef VELOTRIX_HAVE_SELLER_LOOP
#include "seller/seller_loop.hpp"
#endif

// The order of the checks decides what starts: --version and --help return before any command or
// window does, and arguments that match no sub-command fall through to the window.
int main(int argc, char** raw_argv) {
    velotrix::platform::attach_console();
    std::vector<std::string> arguments = velotrix::platform::utf8_arguments(argc, raw_argv);
    // These pointers refer to the strings in arguments, which must stay alive and unresized while
    // argv is in use. The closing nullptr keeps the usual argv convention and is not counted in
    // argc.
    std::vector<char*> argv_storage;
    for (auto& a : arguments) argv_storage.push_back(a.data());
    argv_storage.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    char** argv = argv_storage.data();
    velotrix::crash_report::install();
    velotrix::dispatch::CommandTable::set_default_fault_handler(
        [](const std::string& message) { velotrix::crash_report::report(message, nullptr); });

    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << velotrix::config::version << "\n";
        return 0;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << velotrix::shell::usage_text();
        return 0;
    }
    // Dropping the program name makes "invoke" argv[0], as run_invoke expects when it counts its
    // arguments.
    if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) return velotrix::shell::run_invoke(argc - 1, argv + 1);
#ifdef VELOTRIX_HAVE_SELLER_LOOP
    if (argc >= 2 && std::strcmp(argv[1], "seller") == 0) return velotrix::seller::run_seller_loop(argc - 1, argv + 1);
#endif
#ifdef VELOTRIX_HAVE_WINDOW
    return velotrix::shell::run_window(argc, argv);
#else
    // Built without a window: show what the machine scan says, as the host screen would.
    char scan[] = "scan_system";
    // The count of 2 passed below leaves out the nullptr, so run_invoke sees a name without ARGS
    // and uses an empty object.
    char* invoke_argv[] = {argv[0], scan, nullptr};
    return velotrix::shell::run_invoke(2, invoke_argv);
#endif
}
