#pragma once
// The one back-off and the one retry loop of requests and transfers that meet a passing fault.

#include <chrono>
#include <expected>

#include "marketplace/failure.hpp"

namespace velotrix::marketplace {

// The wait before repeating after the attempt-th failure in a row (from 1): `first`, doubling with
// every failure up to `cap`, of which half is fixed and half scaled by `unit` (in [0, 1], drawn at
// random by the caller) so that many clients failing together do not come back together. A `unit`
// of 1 is the plain doubling wait.
std::chrono::milliseconds retry_delay(int attempt, double unit, std::chrono::milliseconds first,
                                      std::chrono::milliseconds cap);

// Whether a result failed with a passing fault (transient_failure). Results of other types provide
// their own `passing_fault`, found beside the type.
template <class T>
bool passing_fault(const std::expected<T, Failure>& result) {
    return !result && transient_failure(result.error());
}

// Calls `call` until its result is no passing fault or `attempts` tries are spent, and answers the
// last result. Before each repeat `wait(failed_tries)` runs (failed_tries from 1) and answers whether
// to go on at all (false: the last result stands).
template <class Wait, class Call>
auto with_retries(int attempts, Wait&& wait, Call&& call) {
    auto result = call();
    for (int attempt = 1; attempt < attempts && passing_fault(result); ++attempt) {
        if (!wait(attempt)) break;
        result = call();
    }
    return result;
}

}  // namespace velotrix::marketplace
