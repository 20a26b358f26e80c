#pragma once
// Headless seller mode: `velotrix seller --api URL --work DIR [--token -] [--once]`, with the access
// token from VELOTRIX_TOKEN or (--token -) the first line of standard input. `--token TOKEN` is kept
// for older scripts; it puts the token where every local user can read it (ps).

namespace velotrix::seller {

// Registers this machine, beats every 30 seconds and renders the marketplace's assignments one
// at a time, one output line per chunk, until SIGINT or SIGTERM (or, with --once, the first poll
// that finds no work). argv[0] is the sub-command word. Exit status: 0 done (or --help), 1 the
// marketplace could not be asked for work (--once), 2 bad usage or no token.
int run_seller_loop(int argc, char** argv);

}  // namespace velotrix::seller
