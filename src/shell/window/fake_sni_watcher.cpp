// A stand-in status-icon host for tests: `velotrix_fake_sni_watcher ADDRESS` joins the bus at
// ADDRESS as org.kde.StatusNotifierWatcher with a host registered, and prints "registered" once an
// item has. Then it reads lines from standard input:
//   show           prints the item's status, icon and menu: "status Active", "icon NAME",
//                  "item LABEL" (one line each, "(disabled)" after an item that cannot be chosen),
//                  then "end"
//   click LABEL    chooses the menu item with that label; prints "clicked" or "no such item"
// Every answer ends with a line of its own, so a test can read up to it.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// GDBus checks incoming calls against this XML, so the names here have to match those compared in
// on_method and on_property.
constexpr const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Set once in main, before the serving thread starts; call() sends through it.
GDBusConnection* bus = nullptr;
// Empty until an item registers. Owner and path joined, as in ":1.7/StatusNotifierItem", are how
// the item is announced and listed.
std::string item_owner;
std::string item_path = "/StatusNotifierItem";

// Answers both register methods. It runs on the serving thread, while the commands from standard
// input run on the main one.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item names either its object path (on the sender's connection) or a bus name.
        if (service[0] == '/') {
            item_owner = sender;
            item_path = service;
        } else {
            // A bus name says nothing of the path, so item_path keeps the value it has, at first
            // the default one.
            item_owner = service;
        }
        // With no destination given, the signal goes out to every listener on the bus.
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item_owner + item_path).c_str()), nullptr);
        std::printf("registered\n");
        // Standard output is buffered when it is a pipe, so without the flush a test waiting for
        // this line would not see it.
        std::fflush(stdout);
    }
    // A null value sends an empty reply, which both methods need since neither declares an output.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        // Before an item has registered the answer is an empty array, not an array with a bare
        // path in it.
        if (!item_owner.empty()) g_variant_builder_add(&items, "s", (item_owner + item_path).c_str());
        return g_variant_builder_end(&items);
    }
    return nullptr;
}

// Calls the registered item and blocks for up to five seconds. The args are a fresh floating
// variant, which the call takes over; the caller must unref the answer. On failure it prints an
// error line and returns null. A null reply type accepts an answer of any shape.
GVariant* call(const char* path, const char* interface, const char* method, GVariant* args, const char* reply) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, item_owner.c_str(), path, interface, method, args,
                                                   reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   5000, nullptr, &error);
    if (!answer) {
        std::printf("error %s\n", error->message);
        g_error_free(error);
    }
    return answer;
}

// Reads through the standard Properties interface, whose answer wraps the value in a variant. The
// result is empty both when the call fails and when the value is not text.
std::string item_property(const char* name) {
    GVariant* answer = call(item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!answer) return "";
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    // Menu is an object path while Status and IconName are strings; g_variant_get_string accepts
    // both types but not, say, a number.
    std::string text =
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(value, nullptr)
            : "";
    g_variant_unref(value);
    g_variant_unref(answer);
    return text;
}

struct MenuItem {
    int id;
    std::string label;
    bool enabled;
};

// The menu's items in order, from the item's exported menu.
std::vector<MenuItem> menu_items() {
    std::vector<MenuItem> items;
    const std::string menu = item_property("Menu");
    if (menu.empty()) return items;
    const char* none[] = {nullptr};
    // Asks for the layout from the root, id 0, at any depth (-1); the empty name list means all
    // properties.
    GVariant* layout = call(menu.c_str(), "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none),
                            "(u(ia{sv}av))");
    if (!layout) return items;
    // The answer is (revision, root), and root is (id, properties, children), hence child 1 here
    // and child 2 below. Only this top level is walked, not submenus.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // The children array is of type av, so each entry has to be unboxed before its id and
        // properties can be read.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        // The defaults stand when a lookup finds nothing: an item without "enabled" can be chosen,
        // and one without "label" gets an empty text.
        const gchar* label = nullptr;
        gboolean enabled = TRUE;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        const gchar* type = nullptr;
        // Separators are left out. The label still points into props here, so it is copied into
        // the item before props is released below.
        if (!(g_variant_lookup(props, "type", "&s", &type) && std::strcmp(type, "separator") == 0))
            items.push_back({id, label ? label : "", enabled != FALSE});
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return items;
}

void show() {
    // The property is fetched before the line is printed, so an error line from call() comes ahead
    // of it.
    std::printf("status %s\n", item_property("Status").c_str());
    std::printf("icon %s\n", item_property("IconName").c_str());
    for (const auto& item : menu_items())
        std::printf("item %s%s\n", item.label.c_str(), item.enabled ? "" : " (disabled)");
    std::printf("end\n");
}

// Fetches the menu anew, so the id belongs to the current layout. With equal labels the first one
// is chosen.
void click(const std::string& label) {
    for (const auto& item : menu_items()) {
        if (item.label != label) continue;
        const std::string menu = item_property("Menu");
        // The event's arguments are the item's id, the event name, a data value that is unused for
        // a click, and a timestamp of 0.
        GVariant* answer = call(menu.c_str(), "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (answer) g_variant_unref(answer);
        std::printf("clicked\n");
        return;
    }
    std::printf("no such item\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velotrix_fake_sni_watcher ADDRESS\n");
        return 2;
    }
    GError* error = nullptr;
    // The address is that of a message bus and not of a single peer, so the connection has to log
    // in as a client and say hello to get its unique name.
    bus = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake watcher: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    // Done before the name is requested, so that whoever sees the name appear finds the object
    // behind it.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "fake watcher: %s\n", error->message);
        return 1;
    }
    g_variant_unref(reply);
    // Tells the test that the setup is over and an item may be started.
    std::printf("ready\n");
    std::fflush(stdout);

    // Commands come on standard input; the bus is served on a thread of its own meanwhile.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The loop uses the default main context, the one the object was registered in, so on_method
    // and on_property run on this thread even while the main one waits in getline or call().
    std::thread serving([loop] { g_main_loop_run(loop); });
    std::string line;
    // End of input is the way to end the program: closing the pipe stops the loop and joins the
    // thread.
    while (std::getline(std::cin, line)) {
        if (line == "show")
            show();
        else if (line.rfind("click ", 0) == 0)
            click(line.substr(6));
        else
            std::printf("unknown command\n");
        // One flush per command sends the whole answer, up to its closing line, to the waiting
        // test.
        std::fflush(stdout);
    }
    g_main_loop_quit(loop);
    serving.join();
    return 0;
}
