#pragma once
// The program's own command line: headless command runs and the sub-commands that need no window.

#include <chrono>
#include <string>

#include "common/json.hpp"

namespace velotrix::shell {

// One progress event of a running command as the single line `invoke` keeps rewriting on a
// terminal: "upload 12.0 MiB/1.0 GiB 1% · 4.0 MiB/s · 4m 13s left", "download 12/1000 frames 1%
// · 3.0 MiB · ...". `elapsed` is the time since the command began; empty for an unknown event.
std::string progress_line(const json::Json& payload, std::chrono::steady_clock::duration elapsed);

// `velotrix invoke NAME [ARGS]`: runs NAME through the command table with ARGS a JSON object
// (absent: {}; "-": read from standard input). Result as compact JSON on stdout and exit 0;
// a rejection's text on stderr and exit 1; bad usage exit 2. argv[0] is "invoke".
int run_invoke(int argc, char** argv);

// Usage text of the program's command line.
const char* usage_text();

}  // namespace velotrix::shell
