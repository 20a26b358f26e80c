// Fire-and-forget reports (crashes, analytics, interest) and the service index.

#include "server_internal.hpp"

namespace velotrix::devmarket {

void Server::Impl::crash_report(const httplib::Request& req, httplib::Response& res) {
    auto caller = optional_caller(req);
    Json body = body_object(req);
    // Reports of different kinds share the events table and are told apart by the literal in the
    // SQL. A report without a known caller is stored with a NULL user_id, and the body is kept as
    // JSON text.
    exec("INSERT INTO events (kind, user_id, body, at) VALUES ('crash', ?, ?, ?)",
         {caller ? db::Param(caller->userId) : db::Param(nullptr), body.dump(), now()});
    send_json(res, 202, {{"ok", true}});
}

void Server::Impl::analytics_event(const httplib::Request& req, httplib::Response& res) {
    auto caller = optional_caller(req);
    Json body = body_object(req);
    exec("INSERT INTO events (kind, user_id, body, at) VALUES ('analytics', ?, ?, ?)",
         {caller ? db::Param(caller->userId) : db::Param(nullptr), body.dump(), now()});
    send_json(res, 202, {{"ok", true}});
}

void Server::Impl::share_interest(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    // Unlike the crash and analytics reports, this one goes through require_caller, so the row
    // names a user.
    exec("INSERT INTO events (kind, user_id, body, at) VALUES ('interest', ?, ?, ?)",
         {caller.userId, body.dump(), now()});
    send_json(res, 200, {{"ok", true}});
}

void Server::Impl::service_index(const httplib::Request&, httplib::Response& res) {
    // The auth address is the base URL plus "/auth/v1", the prefix under which faults::group_of
    // counts requests as auth.
    send_json(res, 200, {{"service", "devmarket"}, {"auth", base_url() + "/auth/v1"}, {"https", tls_base_url()}});
}

void Server::Impl::register_event_routes() {
    // Being static, the table is built on the first call and stays alive after this method
    // returns.
    static const RouteEntry routes[] = {
        {"POST", "/crashes/report", &Impl::crash_report},
        {"POST", "/analytics/event", &Impl::analytics_event},
        {"POST", "/interest/share", &Impl::share_interest},
        {"GET", "/", &Impl::service_index},
    };
    add_routes(routes);
}

}  // namespace velotrix::devmarket
