#pragma once
// Headless seller mode: `velotrix seller --api URL --token TOKEN --work DIR [--once]`.

namespace velotrix::seller {

// Registers this machine, beats every 30 seconds and renders the marketplace's assignments one
// at a time, one output line per chunk, until SIGINT or SIGTERM (or, with --once, the first poll
// that finds no work). argv[0] is the sub-command word. Exit status: 0 done, 1 the marketplace
// could not be asked for work (--once), 2 bad usage.
int run_seller_loop(int argc, char** argv);

}  // namespace velotrix::seller
