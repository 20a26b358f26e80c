/*
 * Reads UPower's OnBattery property over D-Bus. Each on_battery call gets a connection from
 * connect, makes one blocking Get call and unpacks the answer. Any failure on the way ends as
 * nullopt, and GLib's error is freed without being reported.
 */
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/power.hpp"
#include "platform/process.hpp"

namespace velotrix::platform {

namespace {

// Limits the Get call, not the connecting before it.
constexpr int call_timeout_ms = 1000;

// One deleter for the three GLib types, chosen by overload. unique_ptr does not call it for null,
// so results of failed calls need no check.
struct Unref {
    void operator()(GDBusConnection* c) const { g_object_unref(c); }
    void operator()(GVariant* v) const { g_variant_unref(v); }
    void operator()(GError* e) const { g_error_free(e); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;
using Variant = std::unique_ptr<GVariant, Unref>;

Connection connect() {
    GError* raw_error = nullptr;
    GDBusConnection* connection = nullptr;
    // An empty variable counts as unset and leads to the system bus.
    if (auto address = env_var("VELOTRIX_UPOWER_BUS"); address && !address->empty()) {
        // The message bus flag makes GLib send the Hello that a bus daemon requires before it
        // passes on calls.
        connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error);
    } else {
        connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw_error);
    }
    std::unique_ptr<GError, Unref> error(raw_error);
    return Connection(connection);
}

}  // namespace

std::optional<bool> on_battery() {
    Connection connection = connect();
    if (!connection) return std::nullopt;
    GError* raw_error = nullptr;
    // No auto start: a machine without UPower says so at once instead of waiting for activation.
    Variant reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.UPower", "OnBattery"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &raw_error));
    std::unique_ptr<GError, Unref> error(raw_error);
    if (!reply) return std::nullopt;
    // Get wraps the value in a variant inside a tuple. Taking it out yields a new reference, which
    // `inner` releases.
    GVariant* raw_inner = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_inner);
    Variant inner(raw_inner);
    // The reply type checked so far only promises some variant, and g_variant_get_boolean needs a
    // boolean.
    if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(inner.get()) != FALSE;
}

}  // namespace velotrix::platform
