// The workspace and file routes end to end: the real engine on a loopback port, the data
// folder of this test program, and the desktop window's dialogs played by test doubles.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "api/conventions.hpp"
#include "session.hpp"
#include "store.hpp"
#include "support/dialogs.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"

namespace tolvane {
namespace {

using testing::LoopbackApp;
using testing::TempDir;
namespace fs = std::filesystem;

// Drives the engine's workspace and file routes over HTTP, with a LoopbackApp serving a temporary
// page folder and a DialogDouble standing in for the desktop dialogs. Each test goes through the
// fixture's raw or send, which put the route under /api/modbus and hand back the status with the
// body as text or JSON. The workspace file and its damaged copy sit in the shared data folder, so
// the fixture removes both and resets the dialog hooks before each test and again after it. Saves
// carry a revision: one based on a replaced revision is refused with 409, and of saves racing on
// one revision only one is taken.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WorkspaceRoutes : public ::testing::Test {
 protected:
  // The page folder needs an index.html for the app to serve; clean() then runs before any test
  // body, so a workspace file left by an earlier test or run cannot leak in.
  WorkspaceRoutes() {
    web_.write("web/index.html", "page");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
    clean();
  }
  ~WorkspaceRoutes() override { clean(); }

  // set_hooks({}) drops any dialog hooks a test installed, so a test that never calls dialogs()
  // gets the 501 "No desktop window" replies; removal errors are ignored because the files are
  // usually absent.
  static void clean() {
    api::set_hooks({});
    std::error_code ignored;
    fs::remove_all(store::data_dir() / store::WORKSPACE_FILE, ignored);
    fs::remove_all(store::data_dir() / store::DAMAGED_WORKSPACE_FILE, ignored);
  }

  // GET sends no body, PUT and every other method go with the JSON body, and anything but GET or
  // PUT is sent as POST; a failed transport comes back as status 0 with an empty body.
  std::pair<int, std::string> raw(const std::string& method, const std::string& path, const Json& body) {
    const std::string url = "/api/modbus" + path;
    const std::string text = body.dump();
    const auto result = method == "GET"   ? client_->Get(url.c_str())
                        : method == "PUT" ? client_->Put(url.c_str(), text, "application/json")
                                          : client_->Post(url.c_str(), text, "application/json");
    if (!result) return {0, ""};
    return {result->status, result->body};
  }
  // Parsing without exceptions makes a body that is not JSON a discarded value instead of a throw,
  // which is why the plain-text 500 reply is checked through raw.
  std::pair<int, Json> send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    const auto [status, text] = raw(method, path, body);
    return {status, Json::parse(text, nullptr, false)};
  }

  // Once installed, the double answers every dialog the engine opens until clean() resets the
  // hooks when the fixture is destroyed.
  void dialogs() { dialog.install(); }

  testing::DialogDouble dialog;
  // Holds the files the dialog double answers with, away from the data folder.
  TempDir files;

  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

// The first GET names the data folder and the current revision; a refused PUT must leave the reply
// byte for byte as it was, proving nothing reached the disk.
TEST_F(WorkspaceRoutes, TheWorkspaceIsKeptBetweenRuns) {
  const Json none = {{"workspace", nullptr}, {"folder", store::data_dir().string()}, {"revision", store::workspace_revision()}};
  EXPECT_EQ(send("GET", "/workspace"), std::make_pair(200, none)) << "a first run";

  const Json refused = {{"ok", false}, {"error", "No workspace in the request."}, {"hint", ""}};
  // A list in place of a workspace gets the same 400 as no workspace at all.
  EXPECT_EQ(send("PUT", "/workspace", {{"workspace", Json::array({1, 2})}}), std::make_pair(400, refused));
  EXPECT_EQ(send("PUT", "/workspace"), std::make_pair(400, refused));
  EXPECT_EQ(raw("GET", "/workspace", {}).second, none.dump()) << "nothing was written";

  const Json workspace = Json::parse(R"({"tabs": ["poll", "log"], "blocks": [{"id": "b1", "label": "Débit m³/h"}], "a": {}})");
  // The expected revision is read from the store before the PUT: each accepted save raises it by
  // exactly one.
  const Json saved = {{"ok", true}, {"revision", store::workspace_revision() + 1}};
  EXPECT_EQ(send("PUT", "/workspace", {{"workspace", workspace}}), std::make_pair(200, saved));
  const auto [status, loaded] = send("GET", "/workspace");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(loaded["workspace"], workspace);
  EXPECT_EQ(loaded["workspace"].begin().key(), "tabs") << "in the order sent";
  const std::string on_disk = contents(store::data_dir() / store::WORKSPACE_FILE);
  EXPECT_NE(on_disk.find("D\\u00e9bit m\\u00b3/h"), std::string::npos) << on_disk;

  EXPECT_EQ(send("POST", "/workspace", {{"workspace", {{"replaced", true}}}}).first, 200) << "POST is accepted alike";
  EXPECT_EQ(send("GET", "/workspace").second["workspace"], Json({{"replaced", true}}));
}

TEST_F(WorkspaceRoutes, ADamagedWorkspaceIsReportedAsNone) {
  // A cut-off JSON file, so the engine cannot parse it and must set it aside.
  std::ofstream(store::data_dir() / store::WORKSPACE_FILE) << "{\"tabs\": [";
  const auto [status, first] = send("GET", "/workspace");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(first["workspace"], nullptr);
  EXPECT_EQ(first["damaged"], true) << "the page is told a file was set aside";
  // The unreadable bytes are moved to the damaged file unchanged, and the flag keeps being
  // reported on every GET until a new save replaces the workspace.
  EXPECT_EQ(contents(store::data_dir() / store::DAMAGED_WORKSPACE_FILE), "{\"tabs\": [");
  EXPECT_EQ(send("GET", "/workspace").second["damaged"], true) << "a page that asks again is told too";
  EXPECT_EQ(send("PUT", "/workspace", {{"workspace", {{"fresh", 1}}}}).first, 200);
  const Json after = send("GET", "/workspace").second;
  EXPECT_EQ(after["workspace"], Json({{"fresh", 1}}));
  EXPECT_FALSE(after.contains("damaged")) << "a fresh workspace ends it";

  fs::remove(store::data_dir() / store::WORKSPACE_FILE);
  fs::remove(store::data_dir() / store::DAMAGED_WORKSPACE_FILE);
  EXPECT_FALSE(send("GET", "/workspace").second.contains("damaged")) << "a first run, with no file at all";
}

// A directory at the workspace file's path makes the write fail; the engine answers 500 in plain
// text, leaves the directory alone and leaves no .tmp file behind.
TEST_F(WorkspaceRoutes, AWorkspaceThatCannotBeWrittenIsAServerError) {
  fs::create_directories(store::data_dir() / store::WORKSPACE_FILE / "in the way");
  const auto [status, body] = raw("PUT", "/workspace", {{"workspace", {{"a", 1}}}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "Internal server error.");
  EXPECT_TRUE(fs::is_directory(store::data_dir() / store::WORKSPACE_FILE / "in the way"));
  for (const auto& entry : fs::directory_iterator(store::data_dir())) EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST_F(WorkspaceRoutes, FileRoutesNeedTheDesktopWindow) {
  EXPECT_EQ(send("POST", "/file/save", {{"content", "x"}}),
            std::make_pair(501, Json({{"ok", false}, {"error", "No desktop window - the browser will download it instead."}, {"hint", ""}})));
  EXPECT_EQ(send("POST", "/file/open"),
            std::make_pair(501, Json({{"ok", false}, {"error", "No desktop window - the browser will ask instead."}, {"hint", ""}})));
}

// With no answer given yet, the double cancels; without a name the dialog is offered "export.txt",
// and the types go to it as sent.
TEST_F(WorkspaceRoutes, SavingThroughTheDialog) {
  dialogs();
  const auto [cancel_status, cancelled] = send("POST", "/file/save", {{"content", "x"}, {"types", {"CSV (*.csv)"}}});
  EXPECT_EQ(cancel_status, 200);
  EXPECT_EQ(cancelled, Json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(dialog.asked_name(), "export.txt");
  EXPECT_EQ(dialog.asked_types(), std::vector<std::string>{"CSV (*.csv)"});

  const std::string saved = (files.path() / "saved.txt").string();
  dialog.answer(saved);
  EXPECT_EQ(send("POST", "/file/save", {{"name", "setup.json"}, {"content", "a\r\nb\nc"}}),
            std::make_pair(200, Json({{"ok", true}, {"path", saved}})));
  EXPECT_EQ(dialog.asked_name(), "setup.json");
  EXPECT_TRUE(dialog.asked_types().empty());
  EXPECT_EQ(contents(saved), "a\r\nb\nc") << "line ends exactly as sent";

  // An INFO entry with a comma and quotes: in CSV it is quoted with its quotes doubled, in the
  // text form it is written as is.
  session().log().add("info", "Line, with \"quotes\"");
  ASSERT_EQ(send("POST", "/file/save", {{"log", "csv"}}).first, 200);
  const std::string csv = contents(saved);
  EXPECT_TRUE(csv.starts_with("time,direction,slave,function,bytes,description,response_ms\r\n")) << csv;
  EXPECT_TRUE(csv.ends_with(",INFO,,,,\"Line, with \"\"quotes\"\"\",\r\n")) << csv;
  ASSERT_EQ(send("POST", "/file/save", {{"log", "text"}}).first, 200);
  EXPECT_TRUE(contents(saved).ends_with("  INFO  Line, with \"quotes\"\r\n")) << contents(saved);
  // When both are given, content is written rather than the log; log set to false with no content
  // writes an empty file.
  ASSERT_EQ(send("POST", "/file/save", {{"log", "csv"}, {"content", "mine"}}).first, 200);
  EXPECT_EQ(contents(saved), "mine") << "given content wins over the log";
  ASSERT_EQ(send("POST", "/file/save", {{"log", false}}).first, 200);
  EXPECT_EQ(contents(saved), "") << "no content: an empty file";

  struct Case {
    std::string_view name;
    Json body;
    std::string error;
  };
  // files.write returns the path of a plain file, so sub.txt under it cannot be created and the
  // save fails with the system's "Not a directory" text.
  dialog.answer((files.write("plain", "x") / "sub.txt").string());
  const Case cases[] = {
      {"a path under a file", {{"content", "x"}}, "Could not save: Not a directory"},
      {"types not a list", {{"types", "CSV"}}, "types must be a list of texts."},
      {"content not a text", {{"content", 5}}, "content must be a text."},
  };
  for (const auto& c : cases) {
    const auto [status, body] = send("POST", "/file/save", c.body);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(body["error"], c.error) << c.name;
  }
}

TEST_F(WorkspaceRoutes, OpeningThroughTheDialog) {
  dialogs();
  // Cancelling an open still passes the requested types to the dialog.
  const auto [cancel_status, cancelled] = send("POST", "/file/open", {{"types", {"JSON (*.json)"}}});
  EXPECT_EQ(cancel_status, 200);
  EXPECT_EQ(cancelled, Json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(dialog.asked_types(), std::vector<std::string>{"JSON (*.json)"});

  struct Case {
    std::string_view name;
    std::string file;
    std::string bytes;
    int status;
    std::string content_or_error;
  };
  // BOM dropped, CRLF and lone CR both become LF, and bytes that are not UTF-8 are refused as not
  // a text file.
  const Case cases[] = {
      {"byte-order mark skipped", "bom.csv", "\xEF\xBB\xBFslave,address\r\n1,0\r\n", 200, "slave,address\n1,0\n"},
      {"lone carriage returns", "old.txt", "a\rb", 200, "a\nb"},
      {"a Windows path's last part", "C:\\data\\setup.json", "{}", 200, "{}"},
      {"a legacy 8-bit code page", "latin1.txt", "caf\xE9", 400, "That file is not a text file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = files.write(c.file, c.bytes).string();
    dialog.answer(answer);
    const auto [status, body] = send("POST", "/file/open");
    EXPECT_EQ(status, c.status);
    if (c.status == 200) {
      // The expected name is what follows the last backslash: for "C:\data\setup.json" that is
      // "setup.json"; with no backslash find_last_of gives npos and npos + 1 wraps to 0, the whole
      // name.
      EXPECT_EQ(body, Json({{"ok", true}, {"path", answer}, {"name", c.file.substr(c.file.find_last_of('\\') + 1)}, {"content", c.content_or_error}}));
    } else {
      EXPECT_EQ(body["error"], c.content_or_error);
    }
  }
  dialog.answer((files.path() / "missing.txt").string());
  EXPECT_EQ(send("POST", "/file/open").second["error"], "Could not open: No such file or directory");

  // The first 5 000 000 characters, counted as characters: "é" is two bytes each.
  std::string big;
  // 5 000 010 two-byte characters, 10 000 020 bytes; cut at 5 000 000 characters the content is 10
  // 000 000 bytes, so the cut falls between characters, never inside one.
  for (int i = 0; i < 5'000'010; ++i) big += "\xC3\xA9";
  dialog.answer(files.write("big.txt", big).string());
  const auto [status, body] = send("POST", "/file/open");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["content"].get<std::string>().size(), 10'000'000U);
}

// Two pages (or a page and a script) sharing one workspace: a save based on a revision that
// another save replaced is refused whole, so neither silently undoes the other.
TEST_F(WorkspaceRoutes, ASaveBasedOnAnOlderRevisionIsRefused) {
  const auto revision = [&] { return send("GET", "/workspace").second["revision"].get<std::int64_t>(); };
  const std::int64_t first = revision();
  // /state carries the same revision, so another page can see a save without reading the
  // workspace.
  EXPECT_EQ(send("GET", "/state").second["workspaceRevision"], first);

  const Json mine = {{"blocks", {"meter"}}};
  EXPECT_EQ(send("PUT", "/workspace", {{"workspace", mine}, {"revision", first}}),
            std::make_pair(200, Json({{"ok", true}, {"revision", first + 1}})));
  EXPECT_EQ(send("GET", "/state").second["workspaceRevision"], first + 1) << "/state tells the other page";
  const std::string file = contents(store::data_dir() / store::WORKSPACE_FILE);

  const Json stale = {{"ok", false},
                      {"error", "Another window changed this setup - showing its version."},
                      {"hint", "Your change was not applied: make it again on top of that version."},
                      {"revision", first + 1}};
  // Both methods refuse a stale base the same way and report the current revision, first + 1, for
  // the page to reload.
  for (const char* method : {"PUT", "POST"}) {
    EXPECT_EQ(send(method, "/workspace", {{"workspace", {{"blocks", {"flow"}}}}, {"revision", first}}), std::make_pair(409, stale))
        << method;
  }
  // A revision ahead of the current one is refused too, and the file stays byte for byte as it
  // was.
  EXPECT_EQ(send("PUT", "/workspace", {{"workspace", Json::object()}, {"revision", first + 7}}).first, 409) << "one never given";
  EXPECT_EQ(contents(store::data_dir() / store::WORKSPACE_FILE), file) << "nothing was written";
  EXPECT_EQ(revision(), first + 1);

  // Based on the current revision, the change is taken; so is one that names no revision (a
  // script, an older page), and null counts as none. Each raises the revision by one.
  const Json ours = {{"blocks", {"meter", "flow"}}};
  // Taken in order, these raise the revision to first + 2, 3, 4 and 5; the second names first + 2,
  // current by then, as a double with no fraction.
  const Json accepted_bodies[] = {
      {{"workspace", ours}, {"revision", first + 1}},
      {{"workspace", ours}, {"revision", static_cast<double>(first + 2)}},  // a number with no fraction
      {{"workspace", ours}},
      {{"workspace", ours}, {"revision", nullptr}},
  };
  for (std::size_t i = 0; i < std::size(accepted_bodies); ++i) {
    // Even indices go as PUT, odd ones as POST, so both methods are checked on each kind of body.
    EXPECT_EQ(send(i % 2 ? "POST" : "PUT", "/workspace", accepted_bodies[i]),
              std::make_pair(200, Json({{"ok", true}, {"revision", first + 2 + static_cast<std::int64_t>(i)}})))
        << accepted_bodies[i].dump();
  }
  const auto [status, loaded] = send("GET", "/workspace");
  EXPECT_EQ(loaded["workspace"], ours);
  EXPECT_EQ(loaded["revision"], first + 5);
}

// Saves racing from many pages, all based on the same revision: one wins, every other one is
// told to merge, and the file holds the winner's workspace.
TEST_F(WorkspaceRoutes, OfSavesRacingOnOneRevisionExactlyOneIsTaken) {
  // Every page bases its save on this one revision, read before any thread starts.
  const std::int64_t base = send("GET", "/workspace").second["revision"].get<std::int64_t>();
  constexpr int PAGES = 8;
  std::vector<int> statuses(PAGES);
  std::vector<std::thread> pages;
  for (int page = 0; page < PAGES; ++page) {
    pages.emplace_back([&, page] {
      // Each thread uses its own client, so the saves reach the engine on separate connections at
      // once.
      const auto client = app_->client();
      const Json body = {{"workspace", {{"page", page}}}, {"revision", base}};
      const auto reply = client->Put("/api/modbus/workspace", body.dump(), "application/json");
      // Each thread writes only its own element, and all are joined before the counts are read.
      statuses[page] = reply ? reply->status : 0;
    });
  }
  for (auto& page : pages) page.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), PAGES - 1);
  const Json loaded = send("GET", "/workspace").second;
  EXPECT_EQ(loaded["revision"], base + 1);
  // The index of the single 200 is the page whose workspace the file must hold.
  const auto winner = std::find(statuses.begin(), statuses.end(), 200) - statuses.begin();
  EXPECT_EQ(loaded["workspace"], Json({{"page", winner}}));
}

// A revision that is not a whole number is a client's mistake, said as such, for both setups a
// revision guards; nothing changes.
TEST_F(WorkspaceRoutes, ARevisionThatIsNotAWholeNumberIsRefused) {
  // Both revisions are read first, so the test can show that none of the refused requests moved
  // either one.
  const Json before = send("GET", "/state").second;
  struct Case {
    std::string_view name;
    Json revision;
  };
  const Case cases[] = {
      {"text", "12"},          {"a fraction", 2.5},         {"negative", -1},  {"a flag", true},
      {"an object", Json::object()}, {"a list", Json::array({1})}, {"beyond 64 bits", 1e30},
  };
  // A body carries both workspace and blocks, so the same body fits each route and only the
  // revision is wrong.
  const std::pair<const char*, const char*> routes[] = {{"PUT", "/workspace"}, {"POST", "/workspace"}, {"PUT", "/blocks"}};
  const Json refused = {{"ok", false}, {"error", "revision must be a whole number of 0 or more."}, {"hint", ""}};
  for (const auto& [method, path] : routes) {
    for (const auto& c : cases) {
      // 1e30 is whole but beyond 64 bits; -1 is whole but below 0: each is refused like text or a
      // fraction.
      const Json body = {{"workspace", {{"a", 1}}}, {"blocks", Json::array()}, {"revision", c.revision}};
      EXPECT_EQ(send(method, path, body), std::make_pair(400, refused)) << method << " " << path << ": " << c.name;
    }
  }
  const Json after = send("GET", "/state").second;
  EXPECT_EQ(after["workspaceRevision"], before["workspaceRevision"]);
  EXPECT_EQ(after["blocksRevision"], before["blocksRevision"]);
  // clean() removed the workspace file before the test, so null shows no refused request wrote
  // one.
  EXPECT_EQ(send("GET", "/workspace").second["workspace"], nullptr) << "nothing was written";
}

}  // namespace
}  // namespace tolvane
