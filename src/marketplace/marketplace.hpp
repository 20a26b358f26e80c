#pragma once
// Conventions of the marketplace API: base URL joining, bearer authorization, JSON requests.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "marketplace/failure.hpp"
#include "platform/http.hpp"

namespace velotrix::marketplace {

using Json = json::Json;

// The build's marketplace API base URL (the local stand-in by default).
std::string default_api_base();

// apiBase with every trailing "/" removed, followed by path (which starts with "/").
std::string join_url(std::string_view api_base, std::string_view path);
// "Bearer " + token.
std::string bearer(std::string_view token);

// GET / POST with "authorization: Bearer <token>" and a 30-second limit. The body is decoded as
// JSON whatever the status; a status outside 200-299 fails with
// "<path> -> <code> <reason>: <compact body>" (a HttpStatus failure, also when that body does not
// decode).
std::expected<Json, Failure> api_get_json(std::string_view api_base, std::string_view path, std::string_view token);
std::expected<Json, Failure> api_post_json(std::string_view api_base, std::string_view path, std::string_view token,
                                           const Json& body);

// One request to the marketplace API: "authorization: Bearer <token>", and when a body is given,
// its compact JSON text as "application/json". Fails only when no answer came; the caller reads
// the status (HttpResponse::ok) and the body.
std::expected<platform::HttpResponse, Failure> request(std::string_view method, std::string_view api_base,
                                                       std::string_view path, std::string_view token, const Json* body,
                                                       std::chrono::milliseconds timeout);

// The same exchange with another method and time limit (PUT of a chunk state, 10 s heartbeats, ...).
std::expected<Json, Failure> api_json(std::string_view method, std::string_view api_base, std::string_view path,
                                      std::string_view token, const Json* body, std::chrono::milliseconds timeout);

// A 2xx answer whose body does not read as JSON is taken for one cut short ("error decoding
// response body: ..."): another try may bring it whole.
Failure undecodable_answer(std::string reason);

}  // namespace velotrix::marketplace
