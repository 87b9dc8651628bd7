#pragma once

// The data folder: beside the program when the program may write there (a copy carried on a
// USB stick keeps its files with it), else in the user's application-data folder.

#include <filesystem>
#include <string>

namespace tolvane::store {

// The program folder: the executable's folder in the installed build, the top of the source
// tree otherwise.
std::filesystem::path _beside_app();

// True when `folder` (created with its parents if missing) takes a small file that can be
// deleted again. Leaves nothing behind.
bool _writable(const std::filesystem::path& folder);

// The user's application-data folder: APPDATA when set and not empty, else the XDG data
// folder ($XDG_DATA_HOME, default ~/.local/share).
std::filesystem::path app_data_folder();

// "data" inside `program_folder` when writable, else "Zelvar/Tolvane" inside the
// application-data folder, created if missing (its errors reach the caller).
std::filesystem::path choose_data_dir(const std::filesystem::path& program_folder);

// Decided once, at the first call, and kept for the life of the process. Thread-safe.
const std::filesystem::path& data_dir();

}  // namespace tolvane::store
