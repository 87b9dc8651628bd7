#include "window.hpp"

#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane::window {

namespace fs = std::filesystem;

namespace {

// The page's language as the web view reports it to scripts. Under the C locale WebKit would
// report "C", which date and number libraries refuse at load; the program's texts are English.
constexpr const char* PAGE_LANGUAGE = "en-US";
// How often and how long (up to 10 s) the test seam looks for a dialog on screen, or for its
// entered path to be taken.
constexpr int SEAM_TICK_MS = 25;
constexpr int SEAM_TRIES = 400;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* kind_label(DialogKind kind) { return kind == DialogKind::SAVE ? "SAVE" : "OPEN"; }

// One dialog asked for by a caller thread, from the ask to the answer.
struct DialogRequest {
  // Constant after construction.
  DialogKind kind = DialogKind::SAVE;
  std::string filename;
  std::vector<std::string> types;  // ALL_FILES last

  // Guarded by State::mutex.
  bool done = false;
  std::string answer;

  // Used on the window's thread only: the dialog while it is on screen.
  GtkFileChooserNative* dialog = nullptr;
};

// Thread-safe as documented per field group. Made once and never destroyed.
struct State {
  // Guards the fields below up to the window's-thread group. A leaf lock: never held while
  // calling the toolkit, an answerer or on_close.
  std::mutex mutex;
  std::condition_variable answered;  // notified whenever a request becomes done
  bool running = false;              // open_window is making or running a window: queued calls
                                     // will run, or their callers will get "" when it ends
  std::thread::id window_thread;     // the thread inside open_window while running
  std::vector<std::shared_ptr<DialogRequest>> pending;  // asked for, not yet answered
  DialogAnswerer answerer;

  // Used on the window's thread only.
  GtkWidget* window = nullptr;  // the current window; cleared when it is destroyed
  GMainLoop* loop = nullptr;
  std::vector<std::shared_ptr<DialogRequest>> shown;  // dialogs on screen
};

State& state() {
  static auto* const the_state = new State;
  return *the_state;
}

// Hands `answer` to the request's caller; later answers to the same request are ignored.
void finish(const std::shared_ptr<DialogRequest>& request, std::string answer) {
  State& s = state();
  {
    std::lock_guard guard(s.mutex);
    if (request->done) return;
    request->done = true;
    request->answer = std::move(answer);
    std::erase(s.pending, request);
  }
  s.answered.notify_all();
}

// Window's thread. Takes a dialog off the screen and gives its caller "". Hiding it before
// the window goes matters: destroying a window under its modal dialog hangs the toolkit.
void dismiss(const std::shared_ptr<DialogRequest>& request) {
  if (request->dialog != nullptr) {
    GtkFileChooserNative* dialog = request->dialog;
    request->dialog = nullptr;
    g_signal_handlers_disconnect_by_data(dialog, request.get());
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  }
  finish(request, "");
}

void dismiss_all() {
  State& s = state();
  const auto shown = std::move(s.shown);
  s.shown.clear();
  for (const auto& request : shown) dismiss(request);
}

// Window's thread: the user (or the seam) answered a dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  State& s = state();
  const auto found = std::find_if(s.shown.begin(), s.shown.end(), [data](const auto& r) { return r.get() == data; });
  if (found == s.shown.end()) return;
  const std::shared_ptr<DialogRequest> request = *found;
  s.shown.erase(found);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Only local files have a path; anything else is taken as no answer.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  request->dialog = nullptr;
  g_object_unref(dialog);
  finish(request, path);
}

// The toolkit's own dialog window behind a native dialog, when the dialog runs inside this
// process (no desktop portal): a visible file chooser dialog that belongs to our window.
GtkWidget* dialog_on_screen() {
  State& s = state();
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget) &&
        gtk_window_get_transient_for(GTK_WINDOW(widget)) == GTK_WINDOW(s.window)) {
      found = widget;
    }
  }
  g_list_free(toplevels);
  return found;
}

void press(GtkWidget* dialog, gint response) {
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)) {
    gtk_button_clicked(GTK_BUTTON(button));
  } else {
    gtk_dialog_response(GTK_DIALOG(dialog), response);
  }
}

// The test seam's visit to one dialog: wait until it is on screen, show it to the answerer,
// then act; for a chosen path, wait until the dialog has taken the path before pressing.
struct SeamVisit {
  std::weak_ptr<DialogRequest> request;
  DialogAnswerer answerer;
  int tries = 0;
  bool asked = false;
  DialogAnswer answer;
};

gboolean seam_tick(gpointer data) {
  auto* visit = static_cast<SeamVisit*>(data);
  const auto request = visit->request.lock();
  GtkWidget* dialog = request && request->dialog ? dialog_on_screen() : nullptr;
  const bool gone = !request || request->dialog == nullptr;
  if (gone || (dialog == nullptr && ++visit->tries > SEAM_TRIES)) {
    if (!gone) say("  Test answerer: no dialog window on screen.");
    delete visit;
    return G_SOURCE_REMOVE;
  }
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!visit->asked) {
    visit->asked = true;
    ShownDialog seen;
    seen.kind = request->kind;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item != nullptr; item = item->next) {
      const gchar* name = gtk_file_filter_get_name(GTK_FILE_FILTER(item->data));
      seen.filters.emplace_back(name ? name : "");
    }
    g_slist_free(filters);
    if (request->kind == DialogKind::SAVE) {
      if (gchar* name = gtk_file_chooser_get_current_name(chooser)) {
        seen.suggested_name = name;
        g_free(name);
      }
    }
    visit->answer = visit->answerer(seen);
    switch (visit->answer.action) {
      case DialogAnswer::Action::LEAVE_OPEN:
        delete visit;
        return G_SOURCE_REMOVE;
      case DialogAnswer::Action::CANCEL:
        press(dialog, GTK_RESPONSE_CANCEL);
        delete visit;
        return G_SOURCE_REMOVE;
      case DialogAnswer::Action::CHOOSE: {
        const fs::path path(visit->answer.path);
        if (request->kind == DialogKind::SAVE) {
          gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else {
          gtk_file_chooser_set_filename(chooser, path.c_str());
        }
        visit->tries = 0;
        return G_SOURCE_CONTINUE;
      }
    }
  }
  // Choosing: the folder loads in the background; press once the dialog names the path.
  gchar* taken = gtk_file_chooser_get_filename(chooser);
  const bool ready = taken != nullptr && visit->answer.path == taken;
  g_free(taken);
  if (ready || ++visit->tries > SEAM_TRIES) {
    press(dialog, GTK_RESPONSE_ACCEPT);
    delete visit;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// Window's thread, queued by _dialog.
gboolean show_dialog(gpointer data) {
  const std::shared_ptr<DialogRequest> request = *static_cast<std::shared_ptr<DialogRequest>*>(data);
  State& s = state();
  {
    // Answered already: the window it was meant for never came or has gone.
    std::lock_guard guard(s.mutex);
    if (request->done) return G_SOURCE_REMOVE;
  }
  if (s.window == nullptr) {
    finish(request, "");
    return G_SOURCE_REMOVE;
  }
  const bool saving = request->kind == DialogKind::SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      saving ? "Save As" : "Open", GTK_WINDOW(s.window),
      saving ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, saving ? "_Save" : "_Open", "_Cancel");
  if (dialog == nullptr) {
    say(std::string("  ") + kind_label(request->kind) + " dialog failed: the toolkit made no dialog");
    finish(request, "");
    return G_SOURCE_REMOVE;
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request->filename.c_str());
  }
  // The first filter added is the one selected when the dialog opens.
  for (const auto& text : request->types) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text.c_str());
    for (const auto& pattern : _patterns(text)) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), request.get());
  request->dialog = dialog;
  s.shown.push_back(request);
  // Shown without a nested loop: the window keeps running and can close under the dialog.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));

  DialogAnswerer answerer;
  {
    std::lock_guard guard(s.mutex);
    answerer = s.answerer;
  }
  if (answerer) {
    auto* visit = new SeamVisit;
    visit->request = request;
    visit->answerer = std::move(answerer);
    g_timeout_add(SEAM_TICK_MS, seam_tick, visit);
  }
  return G_SOURCE_REMOVE;
}

void delete_request(gpointer data) { delete static_cast<std::shared_ptr<DialogRequest>*>(data); }

// The common part of the two dialogs: carried over to the window's thread, the caller
// waiting until the dialog is answered or the window goes.
std::string _dialog(DialogKind kind, const std::string& filename, const std::vector<std::string>& types) {
  State& s = state();
  auto request = std::make_shared<DialogRequest>();
  request->kind = kind;
  request->filename = filename;
  request->types = types;
  request->types.emplace_back(ALL_FILES);
  {
    std::unique_lock lock(s.mutex);
    if (!s.running) return "";
    if (std::this_thread::get_id() == s.window_thread) {
      lock.unlock();
      // Waiting here would stop the very loop that shows the dialog.
      say(std::string("  ") + kind_label(kind) + " dialog failed: asked for on the window's own thread");
      return "";
    }
    s.pending.push_back(request);
  }
  // Always queued, never run on this thread: only the window's thread may touch the toolkit.
  g_idle_add_full(G_PRIORITY_DEFAULT, show_dialog, new std::shared_ptr<DialogRequest>(request), delete_request);
  std::unique_lock lock(s.mutex);
  s.answered.wait(lock, [&] { return request->done; });
  return request->answer;
}

// Window's thread.
gboolean destroy_window(gpointer) {
  State& s = state();
  if (s.window != nullptr) {
    dismiss_all();
    gtk_widget_destroy(s.window);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  dismiss_all();
  return FALSE;  // go on and destroy the window
}

void on_destroyed(GtkWidget*, gpointer) {
  State& s = state();
  dismiss_all();
  s.window = nullptr;
  if (s.loop != nullptr) g_main_loop_quit(s.loop);
}

fs::path xdg_data_home() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
    home = value;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  return fs::path(home) / ".local" / "share";
}

// Letters in either case, so "*.csv" also offers LOG.CSV; bracket expressions stay as given.
std::string either_case(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[') {
      const std::size_t end = pattern.find(']', i + 1);
      if (end != std::string::npos) {
        out.append(pattern, i, end - i + 1);
        i = end;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      out += '[';
      out += static_cast<char>(std::tolower(byte));
      out += static_cast<char>(std::toupper(byte));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the window with its web view, or nothing when the web view cannot be made.
GtkWidget* make_window(const std::string& url, const std::string& title, const std::string& storage) {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", storage.c_str(), "base-cache-directory",
                                      (fs::path(storage) / "cache").c_str(), nullptr);
  // Without a storage manager the page still shows, with the toolkit's default storage.
  WebKitWebContext* context =
      data != nullptr ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_get_default();
  const gchar* languages[] = {PAGE_LANGUAGE, nullptr};
  webkit_web_context_set_preferred_languages(context, languages);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (view == nullptr) return nullptr;
  // The context and its storage live as long as the process: there is one window per run.

  GdkRGBA background;
  gdk_rgba_parse(&background, BACKGROUND);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  // Text selection is the web view's default; nothing turns it off.

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* as_window = GTK_WINDOW(window);
  gtk_window_set_title(as_window, title.c_str());
  gtk_window_set_default_size(as_window, WIDTH, HEIGHT);
  GdkGeometry hints{};
  hints.min_width = MIN_WIDTH;
  hints.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(as_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The installed icon; a build run from its source tree has none and gets the default.
  gtk_window_set_icon_name(as_window, "tolvane");
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + BACKGROUND + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroyed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  return window;
}

// Calls queued once the loop has ended, or when it never started, never run: their callers
// get "" now, and later ones at once.
void no_more_window() {
  State& s = state();
  std::vector<std::shared_ptr<DialogRequest>> left;
  {
    std::lock_guard guard(s.mutex);
    s.running = false;
    s.window_thread = {};
    left = s.pending;
  }
  for (const auto& request : left) finish(request, "");
}

}  // namespace

bool open_window(const std::string& url, const std::string& title, std::function<void()> on_close) {
  State& s = state();
  // From here on, dialogs and closing asked for from other threads wait for the window, or
  // for the news that there will be none: a request that comes while the window is still
  // being made is not lost.
  {
    std::lock_guard guard(s.mutex);
    s.running = true;
    s.window_thread = std::this_thread::get_id();
  }
  const auto give_up = [](const std::string& why) {
    say(why);
    no_more_window();
    return false;
  };

  static std::once_flag locale_once;
  // The toolkit would otherwise switch the process to the user's locale, and numbers in
  // replies, files and logs would be written with that locale's decimal mark.
  std::call_once(locale_once, [] {
    gtk_disable_setlocale();
    // The name desktops match against the menu entry (tolvane.desktop) to find the icon.
    if (g_get_prgname() == nullptr) g_set_prgname("tolvane");
  });
  if (!gtk_init_check(nullptr, nullptr)) return give_up("  No desktop window (no display) - using the browser instead.");
  std::string storage;
  try {
    storage = _storage();
  } catch (const std::exception& error) {
    return give_up(std::string("  Could not open a window: ") + error.what());
  }
  GtkWidget* window = make_window(url, title, storage);
  if (window == nullptr) return give_up("  No desktop window (no web view) - using the browser instead.");
  s.window = window;
  s.loop = g_main_loop_new(nullptr, FALSE);
  gtk_widget_show_all(window);
  // The loop holds the main context for its whole run, so queued calls run on this thread only.
  if (s.window != nullptr) g_main_loop_run(s.loop);
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  no_more_window();
  if (on_close) on_close();
  return true;
}

std::string save_dialog(const std::string& filename, const std::vector<std::string>& types) {
  return _dialog(DialogKind::SAVE, filename, types);
}

std::string open_dialog(const std::vector<std::string>& types) { return _dialog(DialogKind::OPEN, "", types); }

void close() {
  State& s = state();
  {
    std::lock_guard guard(s.mutex);
    if (!s.running) return;
  }
  g_idle_add(destroy_window, nullptr);
}

std::string _storage() {
  fs::path base;
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && local[0] != '\0') {
    base = local;
  } else {
    base = xdg_data_home();
  }
  const fs::path folder = base / "Zelvar" / "Tolvane" / "WebView";
  fs::create_directories(folder);
  return folder.string();
}

std::vector<std::string> _patterns(const std::string& filter_text) {
  std::vector<std::string> patterns;
  const auto open = filter_text.rfind('(');
  const auto close_bracket = filter_text.rfind(')');
  if (open != std::string::npos && close_bracket != std::string::npos && close_bracket > open) {
    const std::string inside = filter_text.substr(open + 1, close_bracket - open - 1);
    std::string token;
    const auto take = [&] {
      if (token.empty()) return;
      // "*.*" means every file, with or without a dot in its name.
      patterns.push_back(token == "*.*" || token == "*" ? "*" : either_case(token));
      token.clear();
    };
    for (const char c : inside) {
      if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
        take();
      } else {
        token += c;
      }
    }
    take();
  }
  if (patterns.empty()) patterns.emplace_back("*");
  return patterns;
}

void _answer_dialogs_with(DialogAnswerer answerer) {
  State& s = state();
  std::lock_guard guard(s.mutex);
  s.answerer = std::move(answerer);
}

}  // namespace tolvane::window
