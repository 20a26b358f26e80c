// The status icon on Linux: a StatusNotifierItem through libayatana-appindicator3, loaded at run
// time so that a system without it still runs (the window then keeps the program, as before). Its
// menu is a GtkMenu, which the library exports over D-Bus.

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "platform/library.hpp"
#include "platform/sysinfo.hpp"
#include "shell/window/status_icon.hpp"

namespace velotrix::window {
namespace {

// The few entry points used, declared as the library exports them (its types stay opaque here).
struct AppIndicator;
using IndicatorNew = AppIndicator* (*)(const gchar* id, const gchar* icon_name, int category);
using IndicatorSetStatus = void (*)(AppIndicator*, int status);
using IndicatorSetMenu = void (*)(AppIndicator*, GtkMenu*);
using IndicatorSetIcon = void (*)(AppIndicator*, const gchar* icon_name, const gchar* description);
using IndicatorSetText = void (*)(AppIndicator*, const gchar*);
// Values of the library's own enums, passed as plain int because its header is not used. They have
// to match the library; passive hides the icon and active shows it.
constexpr int category_application_status = 0;
constexpr int status_passive = 0;
constexpr int status_active = 1;

// The library's functions as a table that is either complete or not handed out at all, so callers
// need not test single pointers.
struct Library {
    IndicatorNew create = nullptr;
    IndicatorSetStatus set_status = nullptr;
    IndicatorSetMenu set_menu = nullptr;
    IndicatorSetIcon set_icon = nullptr;
    IndicatorSetText set_title = nullptr;
    IndicatorSetText set_theme_path = nullptr;

    static const Library* load() {
        // Runs once, on the first call, and keeps the result for the life of the process. A
        // failure is kept as well, so a missing library is not looked for again.
        static const Library* loaded = []() -> const Library* {
            void* handle = platform::load_library("libayatana-appindicator3.so.1");
            if (!handle) return nullptr;
            auto* lib = new Library;
            // The symbols come without a type, so the compiler cannot check these casts: each
            // alias above must match the real signature.
            lib->create = reinterpret_cast<IndicatorNew>(platform::library_symbol(handle, "app_indicator_new"));
            lib->set_status =
                reinterpret_cast<IndicatorSetStatus>(platform::library_symbol(handle, "app_indicator_set_status"));
            lib->set_menu =
                reinterpret_cast<IndicatorSetMenu>(platform::library_symbol(handle, "app_indicator_set_menu"));
            lib->set_icon =
                reinterpret_cast<IndicatorSetIcon>(platform::library_symbol(handle, "app_indicator_set_icon_full"));
            lib->set_title =
                reinterpret_cast<IndicatorSetText>(platform::library_symbol(handle, "app_indicator_set_title"));
            lib->set_theme_path = reinterpret_cast<IndicatorSetText>(
                platform::library_symbol(handle, "app_indicator_set_icon_theme_path"));
            // One missing function makes the whole library count as absent.
            if (!lib->create || !lib->set_status || !lib->set_menu || !lib->set_icon || !lib->set_title ||
                !lib->set_theme_path) {
                delete lib;
                return nullptr;
            }
            return lib;
        }();
        return loaded;
    }
};

// Three looks of the program's icon: bars lit while rendering, dimmed while waiting, a pause sign.
constexpr const char* icon_rendering = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256">
<rect width="256" height="256" rx="40" fill="#0d0f14"/><rect x="56" y="64" width="40" height="128" fill="#7c5cff"/>
<rect x="108" y="40" width="40" height="176" fill="#5c8cff"/><rect x="160" y="88" width="40" height="80" fill="#40c8be"/>
</svg>
)";
constexpr const char* icon_waiting = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256">
<rect width="256" height="256" rx="40" fill="#0d0f14"/><rect x="56" y="64" width="40" height="128" fill="#5a5f70"/>
<rect x="108" y="40" width="40" height="176" fill="#5a5f70"/><rect x="160" y="88" width="40" height="80" fill="#5a5f70"/>
</svg>
)";
// Two bars 40 wide, from 76 to 116 and from 140 to 180, which leaves 76 free on either side of the
// 256 wide picture.
constexpr const char* icon_paused = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256">
<rect width="256" height="256" rx="40" fill="#0d0f14"/><rect x="76" y="56" width="40" height="144" fill="#f0b429"/>
<rect x="140" y="56" width="40" height="144" fill="#f0b429"/>
</svg>
)";

// The one source of icon names, used both for the files written and for what the tray is asked to
// show, so the two cannot drift apart. Paused gives "velotrix-paused", stored as
// velotrix-paused.svg. Waiting shares the last return with any value outside the enum.
std::string icon_name(IconLook look) {
    switch (look) {
        case IconLook::Rendering:
            return "velotrix-rendering";
        case IconLook::Paused:
            return "velotrix-paused";
        case IconLook::Waiting:
            break;
    }
    return "velotrix-waiting";
}

// The icons in a theme folder of the program's own, which the tray is told to look in.
std::string write_icons() {
    namespace fs = std::filesystem;
    const fs::path root = platform::app_data_dir() / "status-icons";
    // The folder layout icon themes use for scalable pictures. The tray gets `root`, above
    // hicolor, and finds the rest by name.
    const fs::path folder = root / "hicolor" / "scalable" / "status";
    std::error_code ec;
    // Errors here and in the writes below are ignored: without its pictures the icon may look
    // wrong, but the program goes on.
    fs::create_directories(folder, ec);
    for (auto [look, svg] : {std::pair{IconLook::Rendering, icon_rendering}, std::pair{IconLook::Waiting, icon_waiting},
                             std::pair{IconLook::Paused, icon_paused}}) {
        const std::string text = svg;
        (void)platform::replace_file_atomically(folder / (icon_name(look) + ".svg"), text);
    }
    return platform::path_text(root);
}

// Keeps the tray icon in step with a state it asks for, once a second and after a click on the
// pause item. The timer, the signal and the menu items all hold a plain pointer to this object, so
// it must stay at one address, and its destructor has to cut them off. All of it runs on the GTK
// main loop's thread, so there is no locking.
class GtkStatusIcon final : public StatusIcon {
public:
    GtkStatusIcon(const Library& lib, const std::string& id, const std::string& title, IconActions actions)
        : lib_(lib), actions_(std::move(actions)) {
        indicator_ = lib_.create(id.c_str(), icon_name(IconLook::Waiting).c_str(), category_application_status);
        lib_.set_theme_path(indicator_, write_icons().c_str());
        lib_.set_title(indicator_, title.c_str());
        // The only source of connected_, without which reachable() would stay false.
        g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);

        menu_ = GTK_MENU(gtk_menu_new());
        // A new menu has a floating reference; this makes it ours, to be given back by the last
        // unref in the destructor.
        g_object_ref_sink(menu_);
        // Both text lines start empty and are filled by the first refresh. They are insensitive
        // because they only inform.
        state_item_ = add_item("", nullptr);
        gtk_widget_set_sensitive(state_item_, FALSE);
        today_item_ = add_item("", nullptr);
        gtk_widget_set_sensitive(today_item_, FALSE);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        pause_item_ = add_item("Pause sharing", G_CALLBACK(on_pause));
        add_item(("Open " + title).c_str(), G_CALLBACK(on_open));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        add_item("Quit", G_CALLBACK(on_quit));
        // GTK 3 widgets start hidden, so without this the menu would have no visible entries.
        gtk_widget_show_all(GTK_WIDGET(menu_));
        lib_.set_menu(indicator_, menu_);

        timer_ = g_timeout_add_seconds(1, on_tick, this);
        // Shows the state at once instead of after the first second.
        refresh();
    }

    ~GtkStatusIcon() override {
        // The timer and the signal go first, since both would call into an object that is being
        // taken down.
        if (timer_) g_source_remove(timer_);
        g_signal_handlers_disconnect_by_data(indicator_, this);
        lib_.set_status(indicator_, status_passive);
        g_object_unref(indicator_);
        // Destroying the menu also ends its items and their handlers; the unref then drops the
        // reference taken in the constructor.
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
    }

    // Needs both halves: we asked for the icon to be shown, and a tray has reported that it is
    // connected.
    bool reachable() const override { return shown_ && connected_; }

    void refresh() override {
        // A missing `read` counts as no state, so the icon stays hidden.
        auto state = actions_.read ? actions_.read() : std::nullopt;
        if (!state) {
            if (shown_) lib_.set_status(indicator_, status_passive);
            shown_ = false;
            return;
        }
        // Skips the library calls on the ticks where nothing changed. An icon coming back from
        // hidden is written in full even if its state equals last_, because on the first showing
        // last_ is only a default that was never written.
        if (!shown_ || state != last_) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(state_item_), state->state_line.c_str());
            gtk_menu_item_set_label(GTK_MENU_ITEM(today_item_), state->today_line.c_str());
            gtk_menu_item_set_label(GTK_MENU_ITEM(pause_item_),
                                    state->paused_by_host ? "Resume sharing" : "Pause sharing");
            lib_.set_icon(indicator_, icon_name(state->look).c_str(), state->state_line.c_str());
            last_ = *state;
        }
        // Comes after the labels and the picture, so the icon does not appear with old content.
        // The status is sent only when it changes from hidden to shown.
        if (!shown_) lib_.set_status(indicator_, status_active);
        shown_ = true;
    }

private:
    // Passing nullptr for `activated` gives an entry that does nothing when clicked. The menu owns
    // the item once it is appended, so the pointer returned is only for changing it later.
    GtkWidget* add_item(const char* label, GCallback activated) {
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        if (activated) g_signal_connect(item, "activate", activated, this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        return item;
    }

    static gboolean on_tick(gpointer self) {
        static_cast<GtkStatusIcon*>(self)->refresh();
        // Any other answer would end the timer, and the state would no longer be followed.
        return G_SOURCE_CONTINUE;
    }
    static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
        static_cast<GtkStatusIcon*>(self)->connected_ = connected;
    }
    static void on_pause(GtkMenuItem*, gpointer self_ptr) {
        auto* self = static_cast<GtkStatusIcon*>(self_ptr);
        // Asks for the opposite of the state last written to the menu, so the click does what its
        // label said: with paused_by_host true the entry read "Resume sharing" and this sends
        // false.
        if (self->actions_.pause) self->actions_.pause(!self->last_.paused_by_host);
        // Changes the label right away rather than at the next tick.
        self->refresh();
    }
    static void on_open(GtkMenuItem*, gpointer self_ptr) {
        auto* self = static_cast<GtkStatusIcon*>(self_ptr);
        if (self->actions_.open) self->actions_.open();
    }
    static void on_quit(GtkMenuItem*, gpointer self_ptr) {
        auto* self = static_cast<GtkStatusIcon*>(self_ptr);
        if (self->actions_.quit) self->actions_.quit();
    }

    // Can be a reference because the loaded table is never freed.
    const Library& lib_;
    IconActions actions_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr;
    GtkWidget* state_item_ = nullptr;
    GtkWidget* today_item_ = nullptr;
    GtkWidget* pause_item_ = nullptr;
    guint timer_ = 0;
    // What the menu and icon were last given, kept while hidden; refresh compares against it and
    // on_pause reads it.
    IconState last_;
    bool shown_ = false;
    bool connected_ = false;
};

}  // namespace

// Answers nullptr when the library or one of its functions is missing, so the caller has to check.
// `id` names the icon to the library, while `title` is the text shown and also makes the "Open"
// entry.
std::unique_ptr<StatusIcon> make_status_icon(const std::string& id, const std::string& title, IconActions actions) {
    const Library* lib = Library::load();
    if (!lib) return nullptr;
    return std::make_unique<GtkStatusIcon>(*lib, id, title, std::move(actions));
}

}  // namespace velotrix::window
