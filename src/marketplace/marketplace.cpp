#include "marketplace/marketplace.hpp"

#include "build_config.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace velotrix::marketplace {

std::string default_api_base() {
    if (auto v = platform::env_var("VELOTRIX_API_BASE"); v && !v->empty()) return *v;
    return config::api_base;
}

std::string join_url(std::string_view api_base, std::string_view path) {
    while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
    return std::string(api_base) + std::string(path);
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

std::expected<platform::HttpResponse, std::string> request(std::string_view method, std::string_view api_base,
                                                           std::string_view path, std::string_view token,
                                                           const Json* body, std::chrono::milliseconds timeout) {
    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = join_url(api_base, path);
    request.headers.emplace_back("authorization", bearer(token));
    request.timeout = timeout;
    if (body) {
        request.headers.emplace_back("content-type", "application/json");
        request.body = json::compact(*body);
    }
    return platform::http_send(request);
}

std::expected<Json, std::string> api_json(std::string_view method, std::string_view api_base, std::string_view path,
                                          std::string_view token, const Json* body, std::chrono::milliseconds timeout) {
    auto response = request(method, api_base, path, token, body, timeout);
    if (!response) return std::unexpected(response.error());
    auto decoded = json::parse(response->body);
    if (!decoded) return std::unexpected("error decoding response body: " + decoded.error());
    if (!response->ok())
        return std::unexpected(std::string(path) + " -> " + platform::status_text(response->status) + ": " +
                               json::excerpt(*decoded));
    return std::move(*decoded);
}

std::expected<Json, std::string> api_get_json(std::string_view api_base, std::string_view path,
                                              std::string_view token) {
    return api_json("GET", api_base, path, token, nullptr, std::chrono::seconds(30));
}

std::expected<Json, std::string> api_post_json(std::string_view api_base, std::string_view path, std::string_view token,
                                               const Json& body) {
    return api_json("POST", api_base, path, token, &body, std::chrono::seconds(30));
}

bool transient_failure(std::string_view text) {
    // "... -> 503 Service Unavailable", "GET 502 Bad Gateway", "PUT 500 Internal Server Error".
    auto status_at = [&](std::size_t at) -> int {
        if (at + 3 > text.size()) return 0;
        int n = 0;
        for (std::size_t i = at; i < at + 3; ++i) {
            if (text[i] < '0' || text[i] > '9') return 0;
            n = n * 10 + (text[i] - '0');
        }
        return (at + 3 == text.size() || text[at + 3] == ' ') ? n : 0;
    };
    int status = 0;
    if (auto arrow = text.find(" -> "); arrow != std::string_view::npos)
        status = status_at(arrow + 4);
    else if (text.starts_with("-> "))
        status = status_at(3);
    else if (text.starts_with("GET ") || text.starts_with("PUT "))
        status = status_at(4);
    if (status) return status >= 500 || status == 429;
    // Anything else is the HTTP client's, the JSON reader's or the system's own text: no connection,
    // a reset, a time limit, a body cut short, a full disk. Repeating those is cheap and bounded.
    return true;
}

}  // namespace velotrix::marketplace
