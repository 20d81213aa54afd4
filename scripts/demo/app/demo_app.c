/* The demo application that the demo bucket publishes: it shows what the launcher started it
 * with (the asset folder named by VORLENIX_APP_ASSETS_PATH, its working folder) and the asset
 * files it finds there. It prints the same lines to standard output, and opens a small GTK 4
 * window when a display is there. */
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#ifndef DEMO_VERSION
#define DEMO_VERSION "0.0.0"
#endif

/* Appends one line for every regular file below folder, with its size and, for a short text
 * file, its first line. */
static void list_assets(GString* out, const char* folder, int depth) {
  DIR* dir = opendir(folder);
  if (dir == NULL) {
    g_string_append_printf(out, "  (cannot open %s)\n", folder);
    return;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char* path = g_build_filename(folder, entry->d_name, NULL);
    struct stat info;
    const int found = stat(path, &info) == 0;
    if (found && S_ISDIR(info.st_mode) && depth < 8) {
      list_assets(out, path, depth + 1);
    } else if (found && S_ISREG(info.st_mode)) {
      g_string_append_printf(out, "  %s (%lld bytes)\n", path, (long long)info.st_size);
      FILE* file = fopen(path, "r");
      char line[200];
      if (file != NULL && info.st_size < 4096 && fgets(line, sizeof line, file) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        g_string_append_printf(out, "    \"%s\"\n", line);
      }
      if (file != NULL) fclose(file);
    }
    g_free(path);
  }
  closedir(dir);
}

static char* describe(void) {
  GString* out = g_string_new(NULL);
  g_string_append_printf(out, "Vorlenix QX Alpha %s (demo application)\n\n", DEMO_VERSION);
  const char* assets = getenv("VORLENIX_APP_ASSETS_PATH");
  g_string_append_printf(out, "VORLENIX_APP_ASSETS_PATH = %s\n", assets != NULL ? assets : "(not set)");
  char cwd[PATH_MAX];
  g_string_append_printf(out, "working folder = %s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "(unknown)");
  g_string_append(out, "asset files found:\n");
  if (assets != NULL) list_assets(out, assets, 0);
  return g_string_free(out, FALSE);
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  char* text = describe();
  fputs(text, stdout);
  fflush(stdout);
  if (!gtk_init_check()) {
    g_free(text);
    return 0;
  }
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, "Vorlenix QX Alpha " DEMO_VERSION);
  gtk_window_set_default_size(window, 720, 260);
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_widget_set_margin_start(label, 16);
  gtk_widget_set_margin_end(label, 16);
  gtk_widget_set_margin_top(label, 16);
  gtk_widget_set_margin_bottom(label, 16);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_window_set_child(window, label);
  gtk_window_present(window);
  while (g_list_model_get_n_items(gtk_window_get_toplevels()) > 0) g_main_context_iteration(NULL, TRUE);
  g_free(text);
  return 0;
}
