#pragma once
// Headless seller mode: `velotrix seller --api URL --work DIR [--token -] [--heartbeat-seconds N]
// [--idle-only [--idle-minutes N]] [--schedule HOURS] [--on-battery pause|share] [--gpus LIST]
// [--account ID] [--once]`, with the access token from VELOTRIX_TOKEN or
// (--token -) the first line of standard input. `--token TOKEN` is kept for older scripts; it puts
// the token where every local user can read it (ps). The loop itself is seller/hosting.hpp's.

#include "seller/hosting.hpp"

namespace velotrix::seller {

// Registers this machine, beats every 30 seconds (--heartbeat-seconds) on a thread of its own and
// renders the marketplace's assignments one at a time, one output line per chunk, until SIGINT or
// SIGTERM (or, with --once, the first poll that finds no work or may not take any). With
// --idle-only a new chunk starts only once keyboard and mouse have been left alone for
// --idle-minutes (5) and no other program keeps the GPU busy; meanwhile the heartbeats say
// "paused". --schedule, --on-battery (pause by default) and --gpus are seller/rules.hpp's
// SharingRules; --account starts from those the window keeps for that account. Failed polls and failed chunks are
// followed by retry_delay waits. A stop during a chunk abandons it: the render is ended, nothing more is reported, and
// within five seconds the loop returns (the marketplace's lease gives the chunk to another seller). argv[0] is the
// sub-command word. Exit status: 0 done (or --help), 1 the marketplace could not be asked for work (--once), 2 bad
// usage or no token.
int run_seller_loop(int argc, char** argv);

// The same with the rules' sources from elsewhere (tests); the two-source form has no power source.
int run_seller_loop(int argc, char** argv, RuleSources sources);
int run_seller_loop(int argc, char** argv, std::shared_ptr<IdleSource> idle, std::shared_ptr<GpuLoad> gpu);

}  // namespace velotrix::seller
