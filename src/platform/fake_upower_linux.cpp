// A stand-in UPower for tests: `velotrix_fake_upower ADDRESS true|false` joins the bus at ADDRESS,
// takes the name org.freedesktop.UPower and answers its OnBattery property until it is killed.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.UPower">
    <property name="OnBattery" type="b" access="read"/>
  </interface>
</node>)";

bool on_battery = false;

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer) {
    if (std::strcmp(property, "OnBattery") == 0) return g_variant_new_boolean(on_battery);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velotrix_fake_upower ADDRESS true|false\n");
        return 2;
    }
    on_battery = std::strcmp(argv[2], "true") == 0;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        std::fprintf(stderr, "fake upower: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {nullptr, get_property, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/UPower", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // The object is in place before the name appears, so a reader that sees the name gets answers.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.UPower", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "fake upower: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
