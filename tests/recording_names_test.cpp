// Recordings never replace a file: the real engine on a loopback port recording the demo line
// into its data folder (or where the window's save dialog, played by a test double, says),
// the files read back. Unnamed recordings started within a second, a repeated name, starts
// that race each other, and starts that fail, which leave the folder as they found it. Full
// and read-only disks are small tmpfs mounts (root only; those cases are skipped otherwise).

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "api/conventions.hpp"
#include "recorder.hpp"
#include "session.hpp"
#include "store.hpp"
#include "support/dialogs.hpp"
#include "support/eventually.hpp"
#include "support/loopback_app.hpp"
#include "support/small_mount.hpp"
#include "support/temp_dir.hpp"
#include "util/csv.hpp"

namespace tolvane {
namespace {

using testing::eventually;
using testing::LoopbackApp;
using testing::SmallMount;
using testing::TempDir;
namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Data rows in a recording: its lines after the header.
std::int64_t rows_in(const fs::path& file) {
  const std::string text = contents(file);
  std::int64_t lines = 0;
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  return lines - 1;
}

// Every file and folder under `folder` with its size (folders -1), relative to it.
std::map<std::string, std::intmax_t> listing(const fs::path& folder) {
  std::map<std::string, std::intmax_t> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const bool file = it->is_regular_file();
    found[fs::relative(it->path(), folder).string()] = file ? static_cast<std::intmax_t>(it->file_size()) : -1;
  }
  return found;
}

// Fills the disk that holds `folder` with a file of its own, to the last byte.
void fill(const fs::path& folder) {
  std::ofstream out(folder / "filler", std::ios::binary);
  const std::string chunk(4096, 'x');
  while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
  }
}

// The default name of a recording started at `when`, in local time, as the engine makes it.
std::string default_name_at(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "modbus-log-%Y%m%d-%H%M%S.csv", &local);
  return buffer;
}

class RecordingNames : public ::testing::Test {
 protected:
  RecordingNames() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    reset();
  }
  ~RecordingNames() override { reset(); }

  static void reset() {
    api::set_hooks({});
    session().recorder().stop();
    session().disconnect();
    session().poller().set_blocks({});
  }

  static fs::path folder() { return store::data_dir() / "recordings"; }

  // Removes what an earlier run of a test in this process left under these names, numbered
  // ones included: the data folder lives as long as the process.
  static void clear(const std::vector<std::string>& stems) {
    std::error_code error;
    std::vector<fs::path> gone;
    for (const auto& entry : fs::directory_iterator(folder(), error)) {
      const std::string name = entry.path().filename().string();
      for (const std::string& stem : stems) {
        if (name.starts_with(stem)) gone.push_back(entry.path());
      }
    }
    for (const fs::path& path : gone) fs::remove_all(path, error);
  }

  std::pair<int, Json> post(const std::string& path, const Json& body = Json::object()) {
    const auto result = client_->Post(("/api/modbus" + path).c_str(), body.dump(), "application/json");
    if (!result) return {0, Json()};
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

  // The demo line's energy meter polled every 20 ms.
  void poll_demo() {
    ASSERT_EQ(post("/connect", {{"mode", "demo"}}).first, 200);
    const Json block = {{"id", "meter"}, {"slave", 1}, {"function", 4}, {"address", 0}, {"quantity", 2}, {"intervalMs", 20}};
    ASSERT_EQ(client_->Put("/api/modbus/blocks", Json({{"blocks", {block}}}).dump(), "application/json")->status, 200);
    ASSERT_EQ(post("/polling", {{"running", true}}).first, 200);
  }

  static Json start_body(std::optional<std::string> name = std::nullopt) {
    Json body = {{"columns", {{{"blockId", "meter"}, {"label", "Volts"}}}}};
    if (name) body["name"] = *name;
    return body;
  }

  // Records until at least `rows` rows are in, then stops; the path taken and the rows the
  // engine counted.
  std::pair<std::string, std::int64_t> record(const Json& body, std::int64_t rows = 3) {
    const auto [status, started] = post("/record/start", body);
    EXPECT_EQ(status, 200) << started.dump();
    const std::string path = started["record"]["path"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return session().recorder().status()["rows"].get<std::int64_t>() >= rows; }));
    const auto [stop_status, stopped] = post("/record/stop");
    EXPECT_EQ(stopped["record"]["path"], path);
    return {path, stopped["record"]["rows"].get<std::int64_t>()};
  }

  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RecordingNames, UnnamedRecordingsStartedWithinASecondKeepAllTheirRows) {
  poll_demo();
  std::set<std::string> paths;
  const std::regex default_name(R"(modbus-log-\d{8}-\d{6}( \(\d+\))?\.csv)");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("recording " + std::to_string(i + 1));
    const auto [path, rows] = record(start_body());
    EXPECT_TRUE(paths.insert(path).second) << path << " was taken twice";
    EXPECT_EQ(fs::path(path).parent_path(), folder());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), default_name)) << path;
    EXPECT_GE(rows, 3);
    EXPECT_EQ(rows_in(path), rows) << "every row the engine counted is in its own file";
  }

  // A default name that exists already, whichever second the start falls in: numbered, and the
  // file that was there is left as it was.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> taken;
  for (std::time_t when = now - 1; when <= now + 60; ++when) {
    if (fs::exists(folder() / default_name_at(when))) continue;  // one of the recordings above
    taken.insert(default_name_at(when));
    std::ofstream(folder() / default_name_at(when), std::ios::binary) << "someone's file";
  }
  const auto [path, rows] = record(start_body(), 1);
  const fs::path used(path);
  const std::string name = used.filename().string();
  std::smatch numbered;
  ASSERT_TRUE(std::regex_match(name, numbered, std::regex(R"((modbus-log-\d{8}-\d{6}) \(\d+\)\.csv)"))) << name;
  const std::string base = numbered[1].str() + ".csv";
  EXPECT_TRUE(taken.contains(base) || paths.contains((folder() / base).string())) << name;
  EXPECT_EQ(rows_in(used), rows);
  for (const std::string& other : taken) EXPECT_EQ(contents(folder() / other), "someone's file") << other;
  for (const std::string& other : taken) fs::remove(folder() / other);
}

TEST_F(RecordingNames, ARepeatedNameIsNumberedBeforeItsExtension) {
  clear({"shift log", "alpha", "gamma", "delta", "notes", "run.v1", "folder"});
  poll_demo();
  // The same name three times over, as a user who keeps the name box filled in.
  std::vector<std::string> names;
  std::vector<std::int64_t> counted;
  for (int i = 0; i < 3; ++i) {
    const auto [path, rows] = record(start_body("shift log.csv"));
    names.push_back(fs::path(path).filename().string());
    counted.push_back(rows);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"shift log.csv", "shift log (2).csv", "shift log (3).csv"}));
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rows_in(folder() / names[i]), counted[i]) << names[i];

  struct Case {
    std::string_view name;
    std::string asked;
    std::vector<std::string> there;  // files (or, ending in "/", folders) that exist already
    std::string taken;
  };
  const Case cases[] = {
      {"a new name", "alpha.csv", {}, "alpha.csv"},
      {"taken twice", "gamma.csv", {"gamma.csv", "gamma (2).csv"}, "gamma (3).csv"},
      {"the first free number", "delta.csv", {"delta.csv", "delta (3).csv"}, "delta (2).csv"},
      {"no extension", "notes", {"notes"}, "notes (2)"},
      {"two dots", "run.v1.csv", {"run.v1.csv"}, "run.v1 (2).csv"},
      {"a folder of that name", "folder.csv", {"folder.csv/"}, "folder (2).csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& there : c.there) {
      if (there.ends_with('/')) {
        fs::create_directories(folder() / there);
      } else {
        std::ofstream(folder() / there, std::ios::binary) << "kept: " << there;
      }
    }
    const auto [status, started] = post("/record/start", start_body(c.asked));
    ASSERT_EQ(status, 200) << started.dump();
    EXPECT_EQ(started["record"]["path"], (folder() / c.taken).string());
    // The block is polled all along, so a row may follow the header already.
    EXPECT_TRUE(contents(folder() / c.taken).starts_with(std::string(UTF8_BOM) + "Time,Volts\r\n")) << c.taken;
    for (const std::string& there : c.there) {
      if (!there.ends_with('/')) {
        EXPECT_EQ(contents(folder() / there), "kept: " + there);
      }
    }
  }
}

// Starts at the same moment, through the engine and through two recorders as two programs
// would have them, never share a file.
TEST_F(RecordingNames, StartsAtOnceNeverShareAFile) {
  clear({"race"});
  // The HTTP library's client makes a pattern of its own on its first request, in a way the
  // thread checker cannot see; made here first, the racing starts below share it read-only.
  post("/record/stop");
  constexpr int PAGES = 8;
  std::vector<std::string> paths(PAGES);
  std::vector<std::thread> pages;
  for (int page = 0; page < PAGES; ++page) {
    pages.emplace_back([&, page] {
      const auto client = app_->client();
      const auto reply = client->Post("/api/modbus/record/start", start_body("race.csv").dump(), "application/json");
      if (reply && reply->status == 200) paths[page] = Json::parse(reply->body)["record"]["path"].get<std::string>();
    });
  }
  for (auto& page : pages) page.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(PAGES));
  EXPECT_FALSE(distinct.contains(""));
  EXPECT_TRUE(distinct.contains((folder() / "race.csv").string()));
  EXPECT_TRUE(distinct.contains((folder() / ("race (" + std::to_string(PAGES) + ").csv")).string()));
  for (const std::string& path : distinct) EXPECT_EQ(contents(path), std::string(UTF8_BOM) + "Time,Volts\r\n") << path;

  TempDir shared;
  constexpr int STARTS = 40;
  std::vector<std::string> started[2];
  std::vector<std::thread> programs;
  for (int program = 0; program < 2; ++program) {
    programs.emplace_back([&, program] {
      Recorder recorder;
      Column column;
      column.block_id = "meter";
      for (int i = 0; i < STARTS; ++i) {
        started[program].push_back(recorder.start(shared.path() / "both.csv", {column}, 0)["path"].get<std::string>());
      }
    });
  }
  for (auto& program : programs) program.join();
  std::set<std::string> files(started[0].begin(), started[0].end());
  files.insert(started[1].begin(), started[1].end());
  EXPECT_EQ(files.size(), 2U * STARTS) << "no name was taken twice";
  EXPECT_EQ(listing(shared.path()).size(), 2U * STARTS);
}

// A file chosen in the window's save dialog, which asked before handing back a file that
// exists, is replaced: the user said so. Until the new file has its header, the chosen one
// stays as it was, so a start that fails then loses nothing.
TEST_F(RecordingNames, AFileChosenInTheSaveDialogIsReplacedOnlyOnceTheNewOneIsThere) {
  poll_demo();
  testing::DialogDouble dialog;
  TempDir chosen_folder;
  const fs::path chosen = chosen_folder.path() / "shift.csv";
  std::ofstream(chosen, std::ios::binary) << "kept: yesterday's shift\r\n";
  dialog.answer(chosen.string());
  dialog.install();
  const auto [path, rows] = record(start_body());
  EXPECT_EQ(path, chosen.string()) << "the chosen name, not a numbered one";
  const std::string text = contents(chosen);
  EXPECT_TRUE(text.starts_with(std::string(UTF8_BOM) + "Time,Volts\r\n")) << text;
  EXPECT_EQ(rows_in(chosen), rows);
  EXPECT_EQ(listing(chosen_folder.path()), (std::map<std::string, std::intmax_t>{{"shift.csv", fs::file_size(chosen)}}))
      << "nothing beside it";

  SmallMount disk("16k");
  if (!disk.mounted()) {
    std::cout << "skipped, needs the right to mount a small tmpfs (root): a failed replacement\n";
    return;
  }
  const fs::path full = disk.path() / "shift.csv";
  std::ofstream(full, std::ios::binary) << "kept: yesterday's shift\r\n";
  fill(disk.path());
  dialog.answer(full.string());
  const auto before = listing(disk.path());
  const auto [status, body] = post("/record/start", start_body());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "Could not create the file: No space left on device");
  EXPECT_EQ(contents(full), "kept: yesterday's shift\r\n");
  EXPECT_EQ(listing(disk.path()), before) << "nothing made, nothing left";
}

TEST_F(RecordingNames, AFailedStartLeavesTheFolderAsItWas) {
  fs::create_directories(folder());
  testing::DialogDouble dialog;
  struct Case {
    std::string_view name;
    std::function<std::unique_ptr<SmallMount>()> make;  // the disk, or null for none
    std::string dialog_answer;                          // relative to the disk; empty: no dialog
    Json body;
    std::string error;
  };
  const auto full_recordings = [] {
    auto disk = std::make_unique<SmallMount>("16k", false, folder());
    if (disk->mounted()) fill(folder());
    return disk;
  };
  const auto read_only_recordings = [] { return std::make_unique<SmallMount>("16k", true, folder()); };
  const auto full_disk = [] {
    auto disk = std::make_unique<SmallMount>("16k");
    if (disk->mounted()) fill(disk->path());
    return disk;
  };
  const Case cases[] = {
      {"the recordings folder on a full disk", full_recordings, "", start_body("x.csv"),
       "Could not create the file: No space left on device"},
      {"an unnamed recording on a full disk", full_recordings, "", start_body(), "Could not create the file: No space left on device"},
      {"a read-only recordings folder", read_only_recordings, "", start_body("x.csv"),
       "Could not create the file: Read-only file system"},
      {"folders still to make on a full disk, through the dialog", full_disk, "new/deeper/r.csv", start_body(),
       "Could not create the file: No space left on device"},
      {"a bad column", nullptr, "", {{"columns", {{{"blockId", "meter"}, {"scale", "x"}}}}}, "scale must be a number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<SmallMount> disk = c.make ? c.make() : nullptr;
    if (disk && !disk->mounted()) {
      std::cout << "skipped, needs the right to mount a small tmpfs (root): " << c.name << "\n";
      continue;
    }
    const fs::path watched = c.dialog_answer.empty() ? folder() : disk->path();
    if (c.dialog_answer.empty()) {
      api::set_hooks({});
    } else {
      dialog.answer((disk->path() / c.dialog_answer).string());
      dialog.install();
    }
    const auto before = listing(watched);
    const auto [status, body] = post("/record/start", c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"], c.error);
    EXPECT_EQ(listing(watched), before) << "nothing made, nothing left";
    EXPECT_EQ(session().recorder().status()["active"], false);
  }
  api::set_hooks({});
}

}  // namespace
}  // namespace tolvane
