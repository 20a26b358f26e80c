#include "shell/runner.hpp"

#include <iostream>
#include <iterator>
#include <string>

#include "shell/command_table.hpp"

namespace velotrix::shell {

const char* usage_text() {
    return "usage: velotrix                     open the window\n"
           "       velotrix invoke NAME [ARGS]  run one command; ARGS is a JSON object, or - to read it from stdin\n"
           "       velotrix seller --api URL --work DIR   (the token from VELOTRIX_TOKEN, or --token - from stdin)\n"
           "                                    render assigned chunks as a seller until interrupted\n"
           "       velotrix --version\n";
}

namespace {
std::string lives_on_text(std::string_view name) {
    return "velotrix invoke: " + std::string(name) +
           " starts a session that lives as long as the program; start it from the Velotrix window";
}
}  // namespace

int run_invoke(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << usage_text();
        return 2;
    }
    std::string name = argv[1];
    std::string text = argc == 3 ? argv[2] : "{}";
    if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    auto args = json::parse(text);
    if (!args || !args->is_object()) {
        std::cerr << "velotrix invoke: ARGS must be a JSON object"
                  << (args ? std::string{} : " (" + args.error() + ")") << "\n"
                  << usage_text();
        return 2;
    }
    const auto& table = command_table();
    if (const auto* entry = table.find(name); entry && entry->lifetime == Lifetime::Program) {
        std::cerr << lives_on_text(name) << "\n";
        return 1;
    }
    InlineScheduler scheduler;
    auto result = table.call(name, std::move(*args), scheduler);
    table.teardown();
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    std::cout << json::compact(*result) << "\n";
    return 0;
}

}  // namespace velotrix::shell
