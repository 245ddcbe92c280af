/* The baseline for the window benchmarks: a bare WebKitGTK window on a URL, nothing else.
 * With "floor" as the second argument it also answers the page's script message "floor" at
 * once, the least a native round trip through WebKit can cost.
 *
 *   bare_window URL [floor]
 */
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_floor(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply, gpointer data) {
    (void)m;
    (void)data;
    JSCValue *answer = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    gtk_init(&argc, &argv);
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    if (argc > 2 && strcmp(argv[2], "floor") == 0) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
        g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_floor), NULL);
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
