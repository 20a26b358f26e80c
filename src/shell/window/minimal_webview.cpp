// The yardstick of the window benchmarks: the least a WebKitGTK program does to show a page and
// answer script messages. Loads argv[1]; the page posts to the "bench" handler, which echoes.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gtk_init(nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
