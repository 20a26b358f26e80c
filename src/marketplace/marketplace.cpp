/*
 * Sends marketplace API requests and turns each answer into JSON or a Failure. api_get_json and
 * api_post_json go through api_json, which calls request for the exchange and then judges body and
 * status. A failed exchange keeps the kind from_http gives it, so a caller can decide on a retry
 * from the kind alone.
 */
#include "marketplace/marketplace.hpp"

#include "build_config.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace velotrix::marketplace {

std::string default_api_base() {
    // A variable set to an empty string counts as unset, so the built-in base still applies.
    if (auto v = platform::env_var("VELOTRIX_API_BASE"); v && !v->empty()) return *v;
    return config::api_base;
}

// A base ending in "//" loses both slashes before "/jobs" is added, so one remains; a path without
// its own leading slash would run straight into the base.
std::string join_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    return std::string(api_base) + std::string(path);
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

std::expected<platform::HttpResponse, Failure> request(std::string_view method, std::string_view api_base,
                                                       std::string_view path, std::string_view token, const Json* body,
                                                       std::chrono::milliseconds timeout) {
    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = join_url(api_base, path);
    request.headers.emplace_back("authorization", bearer(token));
    request.timeout = timeout;
    // A null body adds no content-type header either, which is how GET requests go out.
    if (body) {
        request.headers.emplace_back("content-type", "application/json");
        request.body = json::compact(*body);
    }
    auto response = platform::http_exchange(request);
    if (!response) return std::unexpected(from_http(std::move(response.error())));
    return std::move(*response);
}

Failure undecodable_answer(std::string reason) {
    return failure(FailureKind::CutOff, "error decoding response body: " + reason);
}

std::expected<Json, Failure> api_json(std::string_view method, std::string_view api_base, std::string_view path,
                                      std::string_view token, const Json* body, std::chrono::milliseconds timeout) {
    auto response = request(method, api_base, path, token, body, timeout);
    if (!response) return std::unexpected(std::move(response.error()));
    // Decoding comes before the status check because the text for a refusal quotes the decoded
    // body.
    auto decoded = json::parse(response->body);
    if (!decoded) {
        // A gateway's error page is still its status: a 503 of HTML passes, a 404 of HTML refuses.
        if (!response->ok())
            return std::unexpected(
                status_failure(response->status, "error decoding response body: " + decoded.error()));
        return std::unexpected(undecodable_answer(decoded.error()));
    }
    // Only an excerpt of the body is quoted, so a refusal of several megabytes does not fill the
    // error text.
    if (!response->ok())
        return std::unexpected(status_failure(
            response->status,
            std::string(path) + " -> " + platform::status_text(response->status) + ": " + json::excerpt(*decoded)));
    return std::move(*decoded);
}

std::expected<Json, Failure> api_get_json(std::string_view api_base, std::string_view path, std::string_view token) {
    return api_json("GET", api_base, path, token, nullptr, std::chrono::seconds(30));
}

std::expected<Json, Failure> api_post_json(std::string_view api_base, std::string_view path, std::string_view token,
                                           const Json& body) {
    return api_json("POST", api_base, path, token, &body, std::chrono::seconds(30));
}

}  // namespace velotrix::marketplace
