#pragma once
// Why a marketplace request or a storage transfer failed, by kind, beside the text users see:
// whether another try is worth it is read from the kind, never from the words.

#include <string>

#include "platform/http.hpp"

namespace velotrix::marketplace {

enum class FailureKind : std::uint8_t {
    NoAnswer,    // no connection, a failed handshake, a time limit before any answer
    CutOff,      // an answer that began but did not arrive whole or readable
    HttpStatus,  // an answer with a status outside 200-299 (`status`)
    Refused,     // refused on this side: a bad URL, an answer or a file past a limit
    LocalIo,     // the local file or folder a transfer reads or writes (`os_error`)
};

struct Failure {
    FailureKind kind = FailureKind::NoAnswer;
    int status = 0;    // the answer's status, for HttpStatus
    int os_error = 0;  // the C library's error number (ENOSPC, ...), for LocalIo; 0 when the system gave none
    std::string text;  // what users see
};

// The HTTP client's failure as one of ours, its text unchanged.
Failure from_http(platform::HttpFailure failure);
// An answer with this status outside 200-299, described by `text`.
Failure status_failure(long status, std::string text);
// A failure of another kind with its text.
Failure failure(FailureKind kind, std::string text);
// A local file or folder failure with the C library's error number and its text.
Failure local_io(int os_error, std::string text);

// Whether a failure is a passing fault, worth trying again after a wait: no answer, an answer cut
// off, or a 5xx, 408 or 429 status. Any other status, a refusal and a local failure are not.
bool transient_failure(const Failure& failure);
// Whether a failure is the disk of the local file running full: another try cannot help.
bool disk_full(const Failure& failure);

}  // namespace velotrix::marketplace
