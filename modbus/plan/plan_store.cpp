/*
 * Keeps each plan as one file named after the plan in a single folder, and every read or change of
 * that folder happens under the store's mutex. Names are checked the same way on every path in:
 * find and remove treat a bad name as no plan, and put refuses it. The listing and the count limit
 * in put use the same scan of the folder, so the limit counts only files that list as plans. Texts
 * are kept byte for byte, and their size is checked both when written and when read back.
 */
#include "plan/plan_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "plan/plan.hpp"
#include "protocol/errors.hpp"
#include "store.hpp"
#include "util/text.hpp"

namespace tolvane::plan {

namespace fs = std::filesystem;

namespace {

// Appended to the plan's name to make its file name, and stripped again when listing.
constexpr const char* EXTENSION = ".yaml";
// Counted in bytes of the name, not including the extension.
constexpr std::size_t NAME_LENGTH_MAX = 64;

// Names Windows keeps for devices, with or without an extension: a file so named cannot be
// made there, and a plan kept on Linux must still open when the folder is carried over.
constexpr std::array<std::string_view, 22> RESERVED = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Blank, '.' and '-' are allowed, but every other punctuation mark and path separator is not, so a
// name can never point outside the folder.
bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '.' || c == '-';
}

// Checks only the part before the first '.', with trailing blanks dropped and letters lowered:
// "Con.backup" and "COM1 " both count as reserved, while "console" does not.
bool reserved(std::string_view name) {
  // With no '.', find gives npos and substr keeps the whole name.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(RESERVED.begin(), RESERVED.end(), stem) != RESERVED.end();
}

// ASCII only, whatever the process's locale calls a letter: the name is a file name on every
// system the folder may be carried to.
bool valid_name(std::string_view name) {
  // The empty name is refused here, before front() is read.
  if (name.empty() || name.size() > NAME_LENGTH_MAX) return false;
  if (name.front() == '.' || name.front() == ' ') return false;
  return std::all_of(name.begin(), name.end(), name_character) && !reserved(name);
}

// Used by put, which must refuse a bad name. find and remove instead call valid_name and answer as
// if no plan existed.
void check_name(const std::string& name) {
  if (!valid_name(name)) {
    throw BadInput("A plan's name is 1 to 64 letters, digits, blanks, '_', '.' or '-', not starting with '.' or a "
                   "blank; " + quoted_input(name) + " is not one.");
  }
}

// The plan's name when `entry` is a plan file, else "".
std::string plan_name(const fs::directory_entry& entry) {
  // Error-code overloads are used so that an entry that vanished or cannot be read is skipped
  // instead of throwing.
  std::error_code error;
  if (!entry.is_regular_file(error)) return {};
  const std::string file = entry.path().filename().string();
  if (!file.ends_with(EXTENSION)) return {};
  std::string name = file.substr(0, file.size() - std::string_view(EXTENSION).size());
  // A file whose stem breaks the naming rules, such as ".yaml" or "a/b", is not listed. This keeps
  // every listed name usable with find, put and remove.
  return valid_name(name) ? name : std::string();
}

// Converts file_clock time to system_clock time so that "changed" is in seconds since the Unix
// epoch, with fractions kept.
double unix_seconds(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::duration<double>(system.time_since_epoch()).count();
}

// The folder's plan files by name; an unreadable or missing folder holds none.
std::vector<fs::directory_entry> plan_files(const fs::path& folder) {
  std::vector<fs::directory_entry> files;
  std::error_code error;
  // A read error ends the loop, so the entries found before it are still returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!plan_name(*it).empty()) files.push_back(*it);
  }
  // Sorted by file name; because every entry has the same extension, this also sorts by plan name.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return files;
}

std::string reason(const std::error_code& error) { return error.message(); }

fs::path plan_file(const fs::path& folder, const std::string& name) { return folder / (name + EXTENSION); }

}  // namespace

PlanStore::PlanStore(fs::path folder) : folder_(std::move(folder)) {}

// Files that pass the scan but fail the size or time query are left out rather than failing the
// whole listing.
Json PlanStore::summary() const {
  const std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const fs::directory_entry& entry : plan_files(folder_)) {
    std::error_code error;
    const auto bytes = entry.file_size(error);
    if (error) continue;  // gone since the folder was read
    const auto changed = entry.last_write_time(error);
    if (error) continue;
    list.push_back({{"name", plan_name(entry)}, {"bytes", bytes}, {"changed", unix_seconds(changed)}});
  }
  return {{"plans", std::move(list)}};
}

std::optional<std::string> PlanStore::find(const std::string& name) const {
  // Checked before the lock and before any path is built, so a bad name never reaches the file
  // system.
  if (!valid_name(name)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const fs::path file = plan_file(folder_, name);
  std::error_code error;
  // A missing file, or one that cannot be checked, is reported as no plan, not as an error.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  const auto bytes = fs::file_size(file, error);
  if (error) throw FileError("Could not read the plan " + quoted_input(name) + ": " + reason(error) + ".");
  // A file dropped into the folder may be anything; the store never keeps a larger one itself.
  if (bytes > MAX_PLAN_BYTES) {
    throw FileError("The plan " + quoted_input(name) + " is larger than " + std::to_string(MAX_PLAN_BYTES / (1024 * 1024)) +
                        " MB, too large to be a plan.",
                    "Look at the file " + file.string() + ".");
  }
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in.is_open()) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that opened but failed mid-read sets bad(), so a truncated text is never returned.
  if (!in.is_open() || in.bad()) {
    throw FileError("Could not read the plan " + quoted_input(name) + ".", "Look at the file " + file.string() + ".");
  }
  return text;
}

void PlanStore::put(const std::string& name, const std::string& text) {
  check_name(name);
  // Size and name are checked before the lock is taken, so rejected input never waits on the
  // folder.
  if (text.size() > MAX_PLAN_BYTES) {
    throw BadInput("A plan is at most " + std::to_string(MAX_PLAN_BYTES / (1024 * 1024)) + " MB; this one is larger.");
  }
  const std::lock_guard lock(mutex_);
  const fs::path file = plan_file(folder_, name);
  std::error_code error;
  // The limit applies only when adding a name: replacing an existing plan still works when the
  // folder already holds MAX_KEPT_PLANS plans.
  if (!fs::exists(file, error) && plan_files(folder_).size() >= MAX_KEPT_PLANS) {
    throw BadInput("The workspace keeps at most " + std::to_string(MAX_KEPT_PLANS) + " plans - delete one first.");
  }
  try {
    store::write_atomic(file, text);
  } catch (const std::system_error& failure) {
    // The system_error is turned into a FileError that names the plan and the folder.
    throw FileError("Could not save the plan " + quoted_input(name) + ": " + failure.code().message() + ".",
                    "Check that the folder " + folder_.string() + " can be written.");
  }
}

bool PlanStore::remove(const std::string& name) {
  if (!valid_name(name)) return false;
  const std::lock_guard lock(mutex_);
  std::error_code error;
  // fs::remove returns false with no error when the file is absent; this becomes the false result.
  const bool removed = fs::remove(plan_file(folder_, name), error);
  if (error) {
    throw FileError("Could not delete the plan " + quoted_input(name) + ": " + reason(error) + ".",
                    "Check that the folder " + folder_.string() + " can be written.");
  }
  return removed;
}

PlanStore& plan_store() {
  // Allocated and never freed, so no destructor runs during static teardown.
  static PlanStore* const store = new PlanStore(store::data_dir() / PLANS_FOLDER);  // never destroyed: routes may run at exit
  return *store;
}

}  // namespace tolvane::plan
