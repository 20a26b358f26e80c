/*
 * Turns SIGINT and SIGTERM into a flag that a loop polls through requested(). The constructor
 * clears the flag before it installs the handler, and the destructor restores the saved actions.
 */
#include <csignal>

#include "platform/stop.hpp"

namespace velotrix::platform {

namespace {
volatile std::sig_atomic_t stop_requested = 0;
struct sigaction old_int {};
struct sigaction old_term {};

extern "C" void request_stop(int) { stop_requested = 1; }
}  // namespace

StopRequests::StopRequests() {
    stop_requested = 0;
    // The flags stay zero, so without SA_RESTART a signal can make a blocking call return early
    // with EINTR.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
}

StopRequests::~StopRequests() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

bool StopRequests::requested() const { return stop_requested != 0; }

}  // namespace velotrix::platform
