#pragma once
// Stop requests from the user or the system (Linux: SIGINT and SIGTERM; Windows: Ctrl+C,
// Ctrl+Break and the console closing) for a loop that finishes its step before it ends.

namespace velotrix::platform {

// While one is alive, a stop request sets a flag instead of ending the program; the previous
// handling comes back when it goes. One at a time.
class StopRequests {
public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Whether a stop was requested since this one was made.
    bool requested() const;
};

}  // namespace velotrix::platform
