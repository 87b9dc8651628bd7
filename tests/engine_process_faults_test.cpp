// Faults met by the engine as a process of its own (the installed build, with its data folder
// beside it): the disk filling during a workspace save, and the engine killed in the middle of
// one. docs/reliability.md lists them with the rest of the fault matrix.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/small_mount.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::free_port;
using testing::TempDir;

using testing::eventually;

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of the installed build in a folder of its own, with its data folder beside it; the
// data folder may be a small disk.
class Engine {
 public:
  explicit Engine(const std::string& disk_size = "") {
    std::filesystem::create_directories(data());
    std::filesystem::copy_file(TOLVANE_PACKAGED_EXE, dir_.path() / "tolvane");
    if (!disk_size.empty()) disk_ = std::make_unique<testing::SmallMount>(disk_size, false, data());
  }
  bool disk_mounted() const { return disk_ && disk_->mounted(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Starts the engine and waits until it answers.
  void start() {
    port_ = free_port();
    process_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{(dir_.path() / "tolvane").string(), "--api-only", "--port", std::to_string(port_)});
    httplib::Client probe("127.0.0.1", port_);
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(probe.Get("/api/modbus/workspace")); }, 20s));
  }
  void kill() {
    process_->send_signal(SIGKILL);
    process_->wait_for_exit(10s);
    process_.reset();
  }
  std::unique_ptr<httplib::Client> client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(30);
    client->set_write_timeout(30);
    return client;
  }

 private:
  TempDir dir_;
  std::unique_ptr<testing::SmallMount> disk_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> process_;
};

std::vector<std::string> temporary_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "workspace.json" && name != "tolvane.log" && name != "recordings") names.push_back(name);
  }
  return names;
}

TEST(Workspace, TheDiskFillsDuringASave) {
  Engine engine("64k");
  if (!engine.disk_mounted()) GTEST_SKIP() << "needs the right to mount a small tmpfs (root)";
  engine.start();
  const auto client = engine.client();
  const std::string small = R"({"workspace": {"version": 1}})";
  ASSERT_EQ(client->Put("/api/modbus/workspace", small, "application/json")->status, 200);
  const std::string big = R"({"workspace": {"version": 2, "payload": ")" + std::string(256 * 1024, 'x') + "\"}}";
  const auto refused = client->Put("/api/modbus/workspace", big, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500) << "a workspace that cannot be written is the engine's failure";
  EXPECT_EQ(contents(engine.data() / "workspace.json"), "{\n \"version\": 1\n}") << "the previous file, whole";
  EXPECT_TRUE(temporary_files(engine.data()).empty()) << "nothing half-written is left";
  const auto read_back = client->Get("/api/modbus/workspace");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(Json::parse(read_back->body)["workspace"], Json({{"version", 1}}));
}

TEST(Workspace, TheEngineKilledDuringASave) {
  Engine engine;
  engine.start();
  constexpr std::size_t PAYLOAD = 4 * 1024 * 1024;
  auto body = [](int version) {
    return R"({"workspace": {"version": )" + std::to_string(version) + R"(, "payload": ")" +
           std::string(PAYLOAD, static_cast<char>('a' + version)) + "\"}}";
  };
  ASSERT_EQ(engine.client()->Put("/api/modbus/workspace", body(0), "application/json")->status, 200);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> saving{true};
    std::thread saver([&engine, &body, &saving, round] {
      const auto client = engine.client();
      for (int version = round * 10; saving; ++version) {
        if (!client->Put("/api/modbus/workspace", body(version % 20), "application/json")) return;
      }
    });
    // Killed while a temporary file exists: a save is under way.
    const bool caught = eventually([&] { return !temporary_files(engine.data()).empty(); }, 20s);
    engine.kill();
    saving = false;
    saver.join();
    ASSERT_TRUE(caught) << "no save was caught in progress";
    const Json survivor = Json::parse(contents(engine.data() / "workspace.json"), nullptr, false);
    ASSERT_FALSE(survivor.is_discarded()) << "the workspace was damaged";
    EXPECT_EQ(survivor["payload"].get<std::string>().size(), PAYLOAD);
    EXPECT_FALSE(std::filesystem::exists(engine.data() / "workspace.damaged.json"));

    for (const auto& name : temporary_files(engine.data())) std::filesystem::remove(engine.data() / name);  // what a killed save leaves
    engine.start();  // the next start finds the last whole workspace
    const auto read_back = engine.client()->Get("/api/modbus/workspace");
    ASSERT_TRUE(read_back);
    EXPECT_EQ(Json::parse(read_back->body)["workspace"]["version"], survivor["version"]);
  }
  engine.kill();
}

}  // namespace
}  // namespace tolvane
