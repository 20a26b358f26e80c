// Tests only: the status icon alone, on whatever session bus the environment names. It shows a
// state read from standard input ("look rendering|waiting|paused LINE") and prints what the menu
// asked for: "pause true|false", "open", "quit" (after which it ends).

#include <gtk/gtk.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "shell/window/status_icon.hpp"

using velotrix::window::IconLook;
using velotrix::window::IconState;

namespace {

IconState state{IconLook::Waiting, "Waiting for work", "Today: 0 chunks, 0 frames", false};
GMainLoop* loop = nullptr;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        say("no display");
        return 2;
    }
    velotrix::window::IconActions actions;
    actions.read = [] { return std::optional(state); };
    actions.pause = [](bool pause) {
        state.paused_by_host = pause;
        say(pause ? "pause true" : "pause false");
    };
    actions.open = [] { say("open"); };
    actions.quit = [] {
        say("quit");
        g_main_loop_quit(loop);
    };
    auto icon = velotrix::window::make_status_icon("app.velotrix.probe", "Velotrix", actions);
    if (!icon) {
        say("no icon");
        return 3;
    }
    loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            auto* shown = static_cast<velotrix::window::StatusIcon*>(p);
            if (!shown->reachable()) return G_SOURCE_CONTINUE;
            say("reachable");
            return G_SOURCE_REMOVE;
        },
        icon.get());
    // New states arrive on standard input and are taken in on the UI thread.
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("look ", 0) != 0) continue;
            auto* text = new std::string(line.substr(5));
            g_idle_add(
                +[](gpointer p) -> gboolean {
                    std::string t = *static_cast<std::string*>(p);
                    delete static_cast<std::string*>(p);
                    const auto space = t.find(' ');
                    const std::string look = t.substr(0, space);
                    state.look = look == "rendering" ? IconLook::Rendering
                                 : look == "paused"  ? IconLook::Paused
                                                     : IconLook::Waiting;
                    state.state_line = space == std::string::npos ? "" : t.substr(space + 1);
                    say("shown");
                    return G_SOURCE_REMOVE;
                },
                text);
        }
    });
    reader.detach();
    g_main_loop_run(loop);
    return 0;
}
