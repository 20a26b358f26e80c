#pragma once
// The program's own command line: headless command runs and the sub-commands that need no window.

namespace velotrix::shell {

// `velotrix invoke NAME [ARGS]`: runs NAME through the command table with ARGS a JSON object
// (absent: {}; "-": read from standard input). Result as compact JSON on stdout and exit 0;
// a rejection's text on stderr and exit 1; bad usage exit 2. argv[0] is "invoke".
int run_invoke(int argc, char** argv);

// Usage text of the program's command line.
const char* usage_text();

}  // namespace velotrix::shell
