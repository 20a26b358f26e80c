/*
 * Builds Failure values and sorts them by kind. from_http translates the HTTP client's failures,
 * the other builders fill in what they are given and leave the remaining numbers 0, and
 * transient_failure and disk_full decide from the kind and its number, never from the text.
 */
#include "marketplace/failure.hpp"

#include <cerrno>
#include <utility>

namespace velotrix::marketplace {

// HttpStatus never comes from here: an answer with a bad status is no failure of the client, and
// status_failure makes that kind.
Failure from_http(platform::HttpFailure failure) {
    using platform::HttpFailureKind;
    FailureKind kind = FailureKind::NoAnswer;
    switch (failure.kind) {
        case HttpFailureKind::NoAnswer:
            kind = FailureKind::NoAnswer;
            break;
        case HttpFailureKind::CutOff:
            kind = FailureKind::CutOff;
            break;
        case HttpFailureKind::Refused:
            kind = FailureKind::Refused;
            break;
        case HttpFailureKind::LocalIo:
            kind = FailureKind::LocalIo;
            break;
    }
    return Failure{kind, 0, failure.os_error, std::move(failure.text)};
}

Failure status_failure(long status, std::string text) {
    return Failure{FailureKind::HttpStatus, static_cast<int>(status), 0, std::move(text)};
}

Failure failure(FailureKind kind, std::string text) { return Failure{kind, 0, 0, std::move(text)}; }

Failure local_io(int os_error, std::string text) { return Failure{FailureKind::LocalIo, 0, os_error, std::move(text)}; }

bool transient_failure(const Failure& failure) {
    switch (failure.kind) {
        case FailureKind::NoAnswer:
        case FailureKind::CutOff:
            return true;
        case FailureKind::HttpStatus:
            // A 503 is worth another try and a 404 is not; 408 and 429 are the two exceptions
            // below 500.
            return failure.status >= 500 || failure.status == 408 || failure.status == 429;
        case FailureKind::Refused:
        case FailureKind::LocalIo:
            return false;
    }
    // Reached only by a value outside the enumerators, which counts as lasting.
    return false;
}

bool disk_full(const Failure& failure) { return failure.kind == FailureKind::LocalIo && failure.os_error == ENOSPC; }

}  // namespace velotrix::marketplace
