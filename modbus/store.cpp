#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "util/csv.hpp"
#include "util/io.hpp"
#include "util/revision.hpp"
#include "util/utf8.hpp"

namespace tolvane::store {

namespace fs = std::filesystem;

namespace {

// Made once and never destroyed, so a worker still running at exit never meets a dead lock.
struct Folders {
  std::mutex mutex;  // guards both; a leaf lock
  std::optional<fs::path> program;
  std::optional<fs::path> data;
};

Folders& folders() {
  static auto* const the_folders = new Folders;
  return *the_folders;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

[[noreturn]] void fail(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

// A file replaced by write_atomic keeps its permissions; a new one gets the usual 0644
// (the temporary file is made private, 0600).
mode_t mode_for(const fs::path& target) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
  return 0644;
}

// Makes the rename itself durable; a failure here loses nothing already written.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Reads at most `limit` bytes; the error number of a failure, or 0.
int read_bytes(int fd, std::size_t limit, std::string& out) {
  char buffer[65536];
  while (out.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return 0;
}

}  // namespace

fs::path _beside_app() {
  Folders& f = folders();
  std::lock_guard guard(f.mutex);
  return f.program.value_or(fs::path(TOLVANE_SOURCE_DIR));
}

void use_program_folder(const fs::path& folder) {
  Folders& f = folders();
  std::lock_guard guard(f.mutex);
  f.program = folder;
}

bool _writable(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return false;
  const fs::path probe = folder / ".write-test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "ok";
    out.close();
    if (!out) {
      fs::remove(probe, error);
      return false;
    }
  }
  return fs::remove(probe, error) && !error;
}

fs::path app_data_folder() {
  if (const std::string appdata = environment("APPDATA"); !appdata.empty()) return appdata;
  if (const std::string xdg = environment("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  const std::string home = environment("HOME");
  return fs::path(home.empty() ? "/" : home) / ".local" / "share";
}

fs::path choose_data_dir(const fs::path& program_folder) {
  const fs::path beside = program_folder / "data";
  if (_writable(beside)) return beside;
  const fs::path fallback = app_data_folder() / "Zelvar" / "Tolvane";
  fs::create_directories(fallback);
  return fallback;
}

const fs::path& data_dir() {
  const fs::path program = _beside_app();
  Folders& f = folders();
  std::lock_guard guard(f.mutex);
  if (!f.data) f.data = choose_data_dir(program);
  return *f.data;
}

bool use_data_dir(const fs::path& folder) {
  Folders& f = folders();
  std::lock_guard guard(f.mutex);
  if (f.data) return false;
  f.data = folder;
  return true;
}

void write_atomic(const fs::path& path, std::string_view text) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(folder);
  // Exclusive creation never reuses a file that exists; the suffix keeps it recognisable.
  std::string temporary = (folder / (path.filename().string() + ".XXXXXX.tmp")).string();
  const int fd = ::mkostemps(temporary.data(), 4, O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  int error = write_all(fd, text);
  if (error == 0 && ::fchmod(fd, mode_for(path)) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail(error, path);
  }
  sync_folder(folder);
}

std::string workspace_text(const Json& data) { return data.dump(1, ' ', true); }

std::optional<Json> load_workspace(const fs::path& folder) {
  const fs::path file = folder / WORKSPACE_FILE;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  std::string text;
  int error = fd < 0 ? errno : read_bytes(fd, static_cast<std::size_t>(-1), text);
  if (fd >= 0) ::close(fd);
  if (error == 0) {
    // The parser refuses text that is not UTF-8 along with text that is not JSON. Every save
    // is an object; a list or a text in its place is as foreign to the page as garbage.
    Json value = parse_within_depth(text, WORKSPACE_DEPTH_MAX);
    if (value.is_object()) return value;
  }
  // Set aside rather than overwritten by the next save, so the user can still rescue it.
  std::error_code ignored;
  fs::rename(file, folder / DAMAGED_WORKSPACE_FILE, ignored);
  return std::nullopt;
}

std::optional<Json> load_workspace() { return load_workspace(data_dir()); }

void save_workspace(const Json& data, const fs::path& folder) {
  write_atomic(folder / WORKSPACE_FILE, workspace_text(data));
}

void save_workspace(const Json& data) { save_workspace(data, data_dir()); }

namespace {

Revision& workspace_revisions() {
  static Revision* const revision = new Revision();  // never destroyed: saves may run at exit
  return *revision;
}

}  // namespace

std::int64_t workspace_revision() { return workspace_revisions().current(); }

RevisedWorkspace load_revised_workspace() {
  auto [workspace, revision] = workspace_revisions().read([] { return load_workspace(); });
  return {std::move(workspace), revision};
}

std::int64_t save_revised_workspace(const Json& data, std::optional<std::int64_t> based_on) {
  return workspace_revisions().change(based_on, [&] { save_workspace(data); });
}

std::optional<std::string> read_text(const fs::path& path, std::size_t max_characters) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  std::string bytes;
  // Enough for max_characters of four bytes each after a byte-order mark.
  const int error = read_bytes(fd, UTF8_BOM.size() + 4 * max_characters, bytes);
  ::close(fd);
  if (error != 0) fail(error, path);

  std::string_view rest(bytes);
  if (rest.starts_with(UTF8_BOM)) rest.remove_prefix(UTF8_BOM.size());
  std::string text;
  text.reserve(rest.size());
  std::size_t characters = 0;
  for (std::size_t at = 0; at < rest.size() && characters < max_characters; ++characters) {
    if (rest[at] == '\r') {
      text += '\n';
      at += at + 1 < rest.size() && rest[at + 1] == '\n' ? 2 : 1;
      continue;
    }
    const std::size_t length = utf8_sequence(rest, at);
    if (length == 0) return std::nullopt;
    text.append(rest.substr(at, length));
    at += length;
  }
  return text;
}

}  // namespace tolvane::store
