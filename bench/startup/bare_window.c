/* The start-up benchmark's baseline: a bare WebKitGTK 6.0 window of the launcher's size that loads
 * the launcher's own front end from memory under the same kind of origin (app://localhost/), with
 * a command bridge whose commands are answered at once from memory by the native side, the
 * catalogue by a fixed answer. What the launcher adds on top of this (its start-up, its object
 * store client, the catalogue's two requests, its bridge's command tasks) is what the benchmark
 * measures.
 *
 *   bare_window DIST-FOLDER CATALOGUE.json
 *
 * DIST-FOLDER holds index.html and assets/; CATALOGUE.json is the get_available_applications
 * answer. Everything is read before the window is made. */
#include <stdio.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

static GHashTable* files;  /* path below the origin -> GBytes */
static char* catalogue_answer;

static const char* content_type(const char* path) {
  if (g_str_has_suffix(path, ".html")) return "text/html";
  if (g_str_has_suffix(path, ".js")) return "text/javascript";
  if (g_str_has_suffix(path, ".css")) return "text/css";
  return "application/octet-stream";
}

static void load_folder(const char* root, const char* below) {
  char* folder = g_build_filename(root, below, NULL);
  GDir* dir = g_dir_open(folder, 0, NULL);
  if (dir == NULL) {
    fprintf(stderr, "bare_window: cannot open %s\n", folder);
    exit(2);
  }
  const char* name;
  while ((name = g_dir_read_name(dir)) != NULL) {
    char* relative = below[0] ? g_strconcat(below, "/", name, NULL) : g_strdup(name);
    char* path = g_build_filename(root, relative, NULL);
    if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
      load_folder(root, relative);
      g_free(relative);
    } else {
      char* bytes;
      gsize length;
      if (!g_file_get_contents(path, &bytes, &length, NULL)) exit(2);
      g_hash_table_insert(files, g_strconcat("/", relative, NULL), g_bytes_new_take(bytes, length));
      g_free(relative);
    }
    g_free(path);
  }
  g_dir_close(dir);
  g_free(folder);
}

static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0 || path[0] == '\0') path = "/index.html";
  GBytes* bytes = g_hash_table_lookup(files, path);
  if (bytes == NULL) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

/* Answers "1" + result JSON, as the launcher's bridge does. */
static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(message);
  const gboolean catalogue = strstr(text, "\"cmd\":\"get_available_applications\"") != NULL;
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), catalogue ? catalogue_answer : "1null");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

static const char BRIDGE[] =
    "(() => {"
    "  const invoke = (cmd, args) => window.webkit.messageHandlers.bare"
    "    .postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))"
    "    .then((answer) => { if (answer[0] === '1') return JSON.parse(answer.slice(1)); throw answer.slice(1); });"
    "  const listen = () => Promise.resolve(() => {});"
    "  Object.defineProperty(window, '__VORLENIX_BRIDGE__', { value: Object.freeze({ invoke, listen }) });"
    "})();";

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bare_window DIST-FOLDER CATALOGUE.json\n");
    return 2;
  }
  files = g_hash_table_new(g_str_hash, g_str_equal);
  load_folder(argv[1], "");
  char* catalogue;
  if (!g_file_get_contents(argv[2], &catalogue, NULL, NULL)) return 2;
  catalogue_answer = g_strconcat("1", catalogue, NULL);

  gtk_init();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), NULL);
  WebKitUserScript* script = webkit_user_script_new(BRIDGE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
                                                     session, "user-content-manager", content, NULL));
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, "bare window");
  gtk_window_set_default_size(window, 800, 600);
  gtk_window_set_child(window, GTK_WIDGET(view));
  gtk_window_present(window);
  webkit_web_view_load_uri(view, "app://localhost/");
  while (g_list_model_get_n_items(gtk_window_get_toplevels()) > 0) g_main_context_iteration(NULL, TRUE);
  return 0;
}
