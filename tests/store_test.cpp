/*
 * Tests the store's choice of data folder, atomic file replacement, workspace saving and loading,
 * and reading of text files. choose_data_dir uses a data folder beside the program when it can
 * write there; otherwise it falls back to APPDATA, then XDG_DATA_HOME, then HOME's .local/share,
 * with ScopedEnv setting those variables around each case. The saving tests use temporary_files to
 * check that no .tmp file is left behind. Tests that need a small or read-only tmpfs, or strace,
 * skip themselves without those rights. Two tests drive a separate saving program,
 * TOLVANE_SAVE_CHILD, so it can be killed or traced.
 */
#include "store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/small_mount.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::store {
namespace {

using testing::SmallMount;
using testing::TempDir;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Remembers the old value only if the variable was set, so the destructor knows whether to
  // restore it or unset it. Setting "" is not the same as unsetting; the data folder cases pass ""
  // and expect it to be skipped like an absent variable.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Store, DataFolderSitsBesideAWritableProgram) {
  TempDir program;
  // A writable program folder gets its data folder beside it. Checking that creates the folder and
  // leaves no .write-test probe behind.
  const auto chosen = choose_data_dir(program.path());
  EXPECT_EQ(chosen, program.path() / "data");
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  EXPECT_FALSE(std::filesystem::exists(chosen / ".write-test"));
}

TEST(Store, DataFolderFallsBackToApplicationData) {
  TempDir home;
  // A program "folder" that is a file cannot hold a data folder, even for root.
  const auto program = home.write("program", "not a folder");
  struct Case {
    std::string_view name;
    std::string appdata;
    std::string xdg;
    std::filesystem::path expected;
  };
  // Each case gives APPDATA and XDG_DATA_HOME values and the folder expected from them. HOME
  // always points at the temporary folder.
  const Case cases[] = {
      {"APPDATA wins", (home.path() / "roaming").string(), (home.path() / "xdg").string(),
       home.path() / "roaming" / "Zelvar" / "Tolvane"},
      {"XDG data folder without APPDATA", "", (home.path() / "xdg").string(),
       home.path() / "xdg" / "Zelvar" / "Tolvane"},
      {"home's data folder without either", "", "", home.path() / ".local" / "share" / "Zelvar" / "Tolvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv user_home("HOME", home.path().string());
    // The program path is a plain file, so no data folder can be made beside it and each case
    // falls through to the environment. The folder chosen must be created.
    EXPECT_EQ(choose_data_dir(program), c.expected);
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
  }
}

TEST(Store, WritableTestLeavesNothingBehind) {
  TempDir dir;
  // _writable creates the missing a and b folders and leaves them empty. Under a plain file it
  // reports false rather than throwing.
  EXPECT_TRUE(_writable(dir.path() / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "a" / "b"));
  const auto file = dir.write("plain", "x");
  EXPECT_FALSE(_writable(file / "sub"));
}


namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file as bytes, with no newline conversion.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `folder` that end in ".tmp".
std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(Store, ProgramFolderAndDataFolderAreChosenOnce) {
  // TOLVANE_SOURCE_DIR is a macro the test is compiled with. The data folder is set once per
  // process: a later use_data_dir returns false, and data_dir keeps its value.
  EXPECT_EQ(_beside_app(), fs::path(TOLVANE_SOURCE_DIR)) << "from the source tree";
  const fs::path chosen = data_dir();
  EXPECT_FALSE(use_data_dir("/elsewhere")) << "the test program chose its own before the tests";
  EXPECT_EQ(data_dir(), chosen);
}

TEST(Store, ReadOnlyProgramFolderFallsBackToApplicationData) {
  // A 64k read-only tmpfs stands for a program folder that cannot be written to. Mounting needs
  // root, so the test skips otherwise.
  SmallMount read_only("64k", true);
  if (!read_only.mounted()) GTEST_SKIP() << "needs the right to mount a read-only tmpfs (root)";
  TempDir roaming;
  ScopedEnv appdata("APPDATA", roaming.path().string());
  EXPECT_FALSE(_writable(read_only.path() / "data"));
  EXPECT_EQ(choose_data_dir(read_only.path()), roaming.path() / "Zelvar" / "Tolvane");
  EXPECT_TRUE(fs::is_directory(roaming.path() / "Zelvar" / "Tolvane"));
}

TEST(Store, WriteAtomicReplacesTheFileAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path file = dir.path() / "sub" / "notes.txt";
  // write_atomic also creates the missing sub folder. The mode set between the two writes must
  // survive the replacement, and LF and CR LF bytes are written unchanged.
  write_atomic(file, "first\n");
  ::chmod(file.c_str(), 0640);
  write_atomic(file, "line one\nline two\r\nno conversion\n");
  EXPECT_EQ(contents(file), "line one\nline two\r\nno conversion\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640U) << "a replaced file keeps its permissions";
  EXPECT_TRUE(temporary_files(file.parent_path()).empty());
}

TEST(Store, AFailedSaveLeavesThePreviousFileWhole) {
  TempDir dir;
  const fs::path blocked = dir.path() / "a folder";
  fs::create_directories(blocked / "inside");
  try {
    write_atomic(blocked, "text");  // the rename onto a folder that holds something fails
    ADD_FAILURE() << "a folder was replaced";
  } catch (const std::system_error& error) {
    // Only that the error carries a non-zero code is checked. The folder and its contents stay,
    // and no temporary file is left.
    EXPECT_NE(error.code().value(), 0);
  }
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  EXPECT_TRUE(temporary_files(dir.path()).empty());

  // 16 KiB of space: the first small save fits and the 64 KiB payload cannot. The failure must be
  // no_space_on_device, with version 1 still loadable.
  SmallMount disk("16k");
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a small tmpfs (root)";
  const fs::path workspace = disk.path() / WORKSPACE_FILE;
  save_workspace({{"version", 1}}, disk.path());
  try {
    save_workspace({{"version", 2}, {"payload", std::string(64 * 1024, 'x')}}, disk.path());
    ADD_FAILURE() << "64 KiB fitted on a 16 KiB disk";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_space_on_device));
  }
  EXPECT_EQ(load_workspace(disk.path()), Json({{"version", 1}}));
  EXPECT_TRUE(temporary_files(disk.path()).empty());
}

// A saving process killed in the middle of writing: the previous version survives whole.
TEST(Store, ASaveKilledMidWriteLeavesThePreviousWorkspaceWhole) {
  TempDir dir;
  // An 8 MiB payload makes one save slow enough to be caught while its temporary file exists.
  constexpr std::size_t PAYLOAD = 8 * 1024 * 1024;
  save_workspace({{"version", 0}, {"payload", std::string(PAYLOAD, 'a')}}, dir.path());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::Subprocess saver({TOLVANE_SAVE_CHILD, dir.path().string(), std::to_string(PAYLOAD)});
    ASSERT_TRUE(saver.wait_for_output("saving", 10s));
    // Caught while a temporary file exists: a save is under way.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every millisecond, for at most 20 s, until a .tmp file appears.
    while (temporary_files(dir.path()).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // SIGSTOP freezes the saver before the listing, so the .tmp seen belongs to the save still
    // under way when SIGKILL lands.
    saver.send_signal(SIGSTOP);
    const auto pending = temporary_files(dir.path());
    saver.send_signal(SIGKILL);
    saver.wait_for_exit(10s);  // killed: no exit status to look at
    ASSERT_FALSE(pending.empty()) << "no save was caught in progress";
    const std::optional<Json> survivor = load_workspace(dir.path());
    ASSERT_TRUE(survivor) << "the workspace was damaged";
    EXPECT_EQ((*survivor)["payload"].get<std::string>().size(), PAYLOAD);
    EXPECT_FALSE(fs::exists(dir.path() / DAMAGED_WORKSPACE_FILE));
    // Clearing the leftovers makes the next round wait for a new temporary file.
    for (const auto& name : temporary_files(dir.path())) fs::remove(dir.path() / name);  // what a killed save leaves
  }
}

// Each save's new file is on the disk before its name replaces the old one, and the folder is
// synced after the rename so the new name lasts: after a power cut the workspace is the old
// version or the new one, never an empty file under its name. Watched from outside: strace on
// a process that saves three times.
TEST(Store, ASaveSyncsTheNewFileBeforeItsNameReplacesTheOld) {
  const std::string strace = "/usr/bin/strace";
  // Tracing true checks that tracing is allowed here, not just that strace is installed.
  if (!fs::exists(strace) || std::system((strace + " -qq -o /dev/null true > /dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "needs strace and the right to trace (scripts/packages.sh installs strace)";
  }
  TempDir dir;
  const fs::path folder = dir.path() / "saves";
  const fs::path trace = dir.path() / "trace.txt";
  fs::create_directories(folder);
  // -f follows child processes, -y prints each descriptor with its path in angle brackets, and
  // only sync and rename calls are traced. The saver writes 1000 bytes three times into folder.
  testing::Subprocess saver({strace, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                             trace.string(), TOLVANE_SAVE_CHILD, folder.string(), "1000", "3"});
  ASSERT_EQ(saver.wait_for_exit(60s), 0) << saver.output();
  const std::string calls = contents(trace);

  // In order: which files were synced, and which temporary file each rename put in place.
  const std::regex sync_call(R"re(f(?:data)?sync\(\d+<([^>]*)>\)\s+=\s+0)re");
  // sync_call captures the path strace shows for a successful fsync or fdatasync. rename_call
  // captures the source and target strings of any rename variant.
  const std::regex rename_call(R"re(rename(?:at2?)?\((?:[^"]*)"([^"]*)", (?:[^"]*)"([^"]*)")re");
  const std::string target = (folder / WORKSPACE_FILE).string();
  const std::string real_folder = fs::canonical(folder).string();  // as strace names open files
  std::vector<std::string> synced;  // since the last rename
  int renames = 0;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, sync_call)) {
      synced.push_back(match[1]);
    } else if (std::regex_search(line, match, rename_call)) {
      ++renames;
      EXPECT_EQ(match[2].str(), target);
      // The rename shows the temporary file under the path the saver gave, while syncs show the
      // resolved path. So its filename is joined to the canonical folder before the lookup.
      const std::string temporary = (fs::path(real_folder) / fs::path(match[1].str()).filename()).string();
      EXPECT_NE(std::find(synced.begin(), synced.end(), temporary), synced.end())
          << "save " << renames << ": " << temporary << " was not synced before the rename";
      // The folder sync that follows save n only shows up before rename n + 1. From the second
      // rename on, the list must therefore hold the folder; the last save's folder sync is checked
      // after the loop.
      if (renames > 1) {
        EXPECT_NE(std::find(synced.begin(), synced.end(), real_folder), synced.end())
            << "the folder was not synced after save " << renames - 1;
      }
      synced.clear();
    }
  }
  EXPECT_EQ(renames, 3) << calls;
  EXPECT_NE(std::find(synced.begin(), synced.end(), real_folder), synced.end()) << "the folder was not synced after the last save";
}

TEST(Store, ADamagedWorkspaceIsSetAsideAndAFreshOneUsed) {
  std::string deep;
  // 100 nested arrays, well-formed but deeper than the loader accepts.
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  struct Case {
    std::string_view name;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "{\"panels\": [1, 2"},
      {"empty", ""},
      {"not UTF-8", "{\"name\": \"caf\xE9\"}"},
      {"nested too deep", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An older damaged copy is already there, so the test shows it being replaced by the newly
    // damaged content.
    dir.write(DAMAGED_WORKSPACE_FILE, "an older damaged one");
    dir.write(WORKSPACE_FILE, c.content);
    // load_workspace returns nothing and moves the bad file to DAMAGED_WORKSPACE_FILE byte for
    // byte. A later save writes a new workspace and leaves that copy alone.
    EXPECT_FALSE(load_workspace(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / WORKSPACE_FILE));
    EXPECT_EQ(contents(dir.path() / DAMAGED_WORKSPACE_FILE), c.content) << "kept byte for byte";
    save_workspace({{"fresh", true}}, dir.path());
    EXPECT_EQ(load_workspace(dir.path()), Json({{"fresh", true}}));
    EXPECT_EQ(contents(dir.path() / DAMAGED_WORKSPACE_FILE), c.content) << "the next save leaves it alone";
  }
  // With no workspace at all the result is also empty, but no file is moved or created.
  TempDir empty;
  EXPECT_FALSE(load_workspace(empty.path()));
  EXPECT_TRUE(fs::is_empty(empty.path())) << "no file: nothing is renamed or made";
}

TEST(Store, TheWorkspaceIsWrittenInItsLayoutAndReadBackUnchanged) {
  TempDir dir;
  const Json workspace = Json::parse(R"({"zeta": 1, "alpha": [], "nested": {"empty": {}, "list": [1.5, null, true]},
                                         "text": "Température 25 °C 😀", "quote": "a\"b"})");
  save_workspace(workspace, dir.path());
  EXPECT_EQ(contents(dir.path() / WORKSPACE_FILE),
            "{\n"
            " \"zeta\": 1,\n"
            " \"alpha\": [],\n"
            " \"nested\": {\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "   1.5,\n"
            "   null,\n"
            "   true\n"
            "  ]\n"
            " },\n"
            " \"text\": \"Temp\\u00e9rature 25 \\u00b0C \\ud83d\\ude00\",\n"
            " \"quote\": \"a\\\"b\"\n"
            "}");
  const auto loaded = load_workspace(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, workspace);
  EXPECT_EQ(loaded->begin().key(), "zeta") << "members in the order they were sent";
  EXPECT_EQ((*loaded)["text"], "Température 25 °C 😀");
}

TEST(Store, TextFilesAreReadAsUtf8WithPlainLineFeeds) {
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string bytes;
    std::optional<std::string> text;
  };
  // Invalid UTF-8 of any kind gives no text: an 8-bit code page, an overlong form, a surrogate or
  // a cut sequence. A BOM is dropped, CR LF and lone CR become LF, and NUL is kept.
  const Case cases[] = {
      {"plain", "a\nb", "a\nb"},
      {"byte-order mark skipped", "\xEF\xBB\xBFslave,address\n", "slave,address\n"},
      {"CR LF and lone CR", "one\r\ntwo\rthree\n", "one\ntwo\nthree\n"},
      {"non-ASCII", "Temp\xC3\xA9rature \xF0\x9F\x98\x80", "Temp\xC3\xA9rature \xF0\x9F\x98\x80"},
      {"legacy 8-bit code page", "caf\xE9 cr\xE8me", std::nullopt},
      {"overlong form", "\xC0\xAF", std::nullopt},
      {"surrogate", "\xED\xA0\x80", std::nullopt},
      {"cut short", "abc\xE2\x82", std::nullopt},
      {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(dir.write("case.txt", c.bytes), 100), c.text);
  }
  // The cap counts characters, not bytes; a CR LF is one.
  EXPECT_EQ(read_text(dir.write("long.txt", "\xC3\xA9\xC3\xA9\r\n\xC3\xA9xyz"), 4), "\xC3\xA9\xC3\xA9\n\xC3\xA9");
  // Worked cap: 4 characters of é, é, CR LF, é, x, y, z keep é é LF é, because CR LF counts once.
  // A missing file throws system_error with no_such_file_or_directory instead of returning no
  // text.
  try {
    read_text(dir.path() / "missing.txt", 100);
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::no_such_file_or_directory));
  }
}
}  // namespace
}  // namespace tolvane::store
