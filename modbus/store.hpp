#pragma once

// The data folder and the files the engine keeps there or writes for the user. The data
// folder sits beside the program when the program may write there (a copy carried on a USB
// stick keeps its files with it), else in the user's application-data folder. Files are
// written atomically, so an interrupted save never destroys the previous version; the page's
// workspace is stored there as it was sent, and a damaged one is set aside, never silently
// overwritten.
//
// Thread-safe. The program and data folders are decided once under a lock (made once and never
// destroyed); overlapping saves each write their own temporary file and the last rename wins.
// Saves through save_revised_workspace are one at a time under the workspace revision's lock
// (made once and never destroyed), which also keeps a read and its revision together.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tolvane::store {

inline constexpr const char* WORKSPACE_FILE = "workspace.json";
inline constexpr const char* DAMAGED_WORKSPACE_FILE = "workspace.damaged.json";
// Deeper workspaces are taken as damaged: writing one out again would recurse once per level.
// Every workspace the engine saved came through a request body with the same limit.
inline constexpr int WORKSPACE_DEPTH_MAX = 64;

// The program folder: the one named by use_program_folder (the installed program names the
// folder of its executable at start-up), else the top of the source tree.
std::filesystem::path _beside_app();
void use_program_folder(const std::filesystem::path& folder);

// True when `folder` (created with its parents if missing) takes a small file that can be
// deleted again. Leaves nothing behind.
bool _writable(const std::filesystem::path& folder);

// The user's application-data folder: APPDATA when set and not empty, else the XDG data
// folder ($XDG_DATA_HOME, default ~/.local/share).
std::filesystem::path app_data_folder();

// "data" inside `program_folder` when writable, else "Zelvar/Tolvane" inside the
// application-data folder, created if missing (its errors reach the caller).
std::filesystem::path choose_data_dir(const std::filesystem::path& program_folder);

// Decided at the first call and kept for the life of the process; a failure to create the
// fallback folder is thrown to the caller and the next call tries again.
const std::filesystem::path& data_dir();
// Fixes the data folder before its first use (test programs keep their files apart this way).
// False when it was decided already.
bool use_data_dir(const std::filesystem::path& folder);

// Writes `text` to `path` as it is (line feeds stay line feeds) so that the old file survives
// any failure: a new temporary file in the target's folder, flushed and synced, then renamed
// over the target in one step. The temporary file is removed on any failure, whose
// std::system_error is thrown on.
void write_atomic(const std::filesystem::path& path, std::string_view text);

// The workspace file's layout: one blank of indent per level, members in the order sent,
// only ASCII (\u escapes), no line end after the last bracket.
std::string workspace_text(const Json& data);

// The saved workspace of `folder`, or nothing when there is none or it is damaged (unreadable,
// not UTF-8, not JSON, or JSON other than an object); a damaged file is renamed to
// DAMAGED_WORKSPACE_FILE first.
std::optional<Json> load_workspace(const std::filesystem::path& folder);
std::optional<Json> load_workspace();
// Throws std::system_error when it cannot be written; the previous file then stays whole.
void save_workspace(const Json& data, const std::filesystem::path& folder);
void save_workspace(const Json& data);

// The workspace of the data folder as pages share it: every save through
// save_revised_workspace raises its revision by one (see util/revision.hpp).
struct RevisedWorkspace {
  std::optional<Json> workspace;  // as load_workspace gives it
  std::int64_t revision = 0;      // the revision that content is
};
std::int64_t workspace_revision();
// The saved workspace and its revision, read with no save in between.
RevisedWorkspace load_revised_workspace();
// Saves `data` as save_workspace does and returns the new revision; with `based_on`, only when
// that is still the current revision, else StaleRevision and nothing is written. A failed
// write throws std::system_error and leaves file and revision as they were.
std::int64_t save_revised_workspace(const Json& data, std::optional<std::int64_t> based_on);

// A text file as UTF-8: a byte-order mark at its start skipped, CR LF and lone CR turned into
// LF, at most the first `max_characters` characters (the rest ignored). Nothing when the bytes
// are not UTF-8; std::system_error when the file cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t max_characters);

}  // namespace tolvane::store
