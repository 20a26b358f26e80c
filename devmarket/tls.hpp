#pragma once
// The self-signed certificate of the https listener (snapshot part uploads), made on first start.

#include <expected>
#include <string>

namespace velotrix::devmarket::tls {

struct Pem {
    std::string certificate;
    std::string privateKey;
};

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid for ten years.
std::expected<Pem, std::string> make_self_signed();

}  // namespace velotrix::devmarket::tls
