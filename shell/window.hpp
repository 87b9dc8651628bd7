#pragma once

// The desktop window: the page in a native window of the program's own (GTK 3 with a
// WebKitGTK 4.1 web view), the native Save As and Open dialogs for the API, and closing the
// window from the API. The engine never includes this header; the entry point connects the
// two through the API's hooks.
//
// Thread contract: open_window runs on the thread that is to run the window (the main thread)
// and blocks there until the window has closed. save_dialog, open_dialog and close may be
// called from any other thread at any time, before the window exists, while it is open and
// after it has gone; they carry their work over to the window's thread and never touch the
// toolkit themselves. The module's state is process-wide, made on first use and never
// destroyed, so a worker still running at exit never meets a dead object.

#include <functional>
#include <string>
#include <vector>

namespace tolvane::window {

inline constexpr int WIDTH = 1280;
inline constexpr int HEIGHT = 840;
inline constexpr int MIN_WIDTH = 980;
inline constexpr int MIN_HEIGHT = 640;
// The window's colour before the page has painted, so that it does not flash white.
inline constexpr const char* BACKGROUND = "#F8FAFC";
// Always the last entry of a dialog's file types.
inline constexpr const char* ALL_FILES = "All files (*.*)";

// Shows `url` in a window titled `title`, WIDTH x HEIGHT, no smaller than MIN_WIDTH x
// MIN_HEIGHT, with the page's storage kept in _storage() between runs, and blocks until the
// window has been closed (by the user or by close()). Then runs `on_close`, when given, on
// this thread and returns true. Returns false at once, after printing why, when no window
// can be made: "  No desktop window (no display) - using the browser instead." when there
// is no display to show it on, "  Could not open a window: {error}" for any other failure
// (the storage folder that cannot be made among them). Call it on one thread only.
bool open_window(const std::string& url, const std::string& title, std::function<void()> on_close = {});

// The native Save As dialog on the window with `filename` suggested, offering `types` (texts
// such as "CSV (*.csv)") followed by ALL_FILES. Blocks the calling thread until the user
// answers; the window keeps running meanwhile. Asked for while open_window is still making
// the window, it waits for the window. Returns the chosen path, or "" when the user
// cancelled, when there is no window, when the window closes while the dialog is open, or
// when the dialog fails (after printing "  SAVE dialog failed: {error}"). Never call it on the
// window's own thread: that gives "" and the printed failure.
std::string save_dialog(const std::string& filename, const std::vector<std::string>& types);

// The native Open dialog for one existing file, with `types` followed by ALL_FILES. Blocks
// and answers as save_dialog does (its failure line starts "  OPEN dialog failed:").
std::string open_dialog(const std::vector<std::string>& types);

// Closes the window if there is one (or as soon as it is there, while open_window is making
// it); an open dialog is closed first and its caller gets "". Returns at once, without
// waiting for the window to go. Without a window it does nothing.
void close();

// The page storage folder, created with its parents if missing: "Zelvar/Tolvane/WebView"
// inside LOCALAPPDATA when it is set and not empty, else inside the XDG data folder
// ($XDG_DATA_HOME when absolute, else ~/.local/share). Throws std::filesystem::filesystem_error
// when the folder cannot be made.
std::string _storage();

// The glob patterns a filter text stands for, as the dialog matches them: the blank- or
// semicolon-separated patterns inside the text's last pair of brackets, letters matched in
// either case (as the dialogs of other systems do), "*.*" meaning every file. A text without
// brackets, or with nothing in them, matches every file.
std::vector<std::string> _patterns(const std::string& filter_text);

// Test seam. A dialog as the user sees it, read back from the toolkit's dialog after it has
// been shown: its kind, the file-type filters in the order offered and the file name in its
// name field (empty for an Open dialog).
enum class DialogKind { SAVE, OPEN };
struct ShownDialog {
  DialogKind kind = DialogKind::SAVE;
  std::vector<std::string> filters;
  std::string suggested_name;
};
// What the seam's answerer does with a shown dialog: leave it for the window to close, press
// its Cancel button, or enter `path` and press its Save or Open button.
struct DialogAnswer {
  enum class Action { LEAVE_OPEN, CANCEL, CHOOSE };
  Action action = Action::LEAVE_OPEN;
  std::string path;
};
using DialogAnswerer = std::function<DialogAnswer(const ShownDialog&)>;
// Installs an answerer that is called on the window's thread for every dialog once it is on
// screen, and answers it through the dialog itself as a user would. Programs never install
// one; test builds of the program do, before open_window. Thread-safe.
void _answer_dialogs_with(DialogAnswerer answerer);

}  // namespace tolvane::window
