// Large answers of the engine as a process of its own, on loopback: the traffic log's file and
// the page's files come back whole and as the log holds them, however slowly the client reads
// them, and many full-log exports at once leave the engine's resident memory where it was.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "api/log_text.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

constexpr std::size_t LOG_BOUND = 20000;  // the engine's traffic log keeps this many entries
// Not a whole number of the blocks a file is sent in.
constexpr std::size_t ASSET_BYTES = 3 * 1024 * 1024 + 4321;
constexpr const char* ASSET_NAME = "big-5e1f.js";
const std::string ASSET_PATH = std::string("/assets/") + ASSET_NAME;

std::string asset_content() {
  std::mt19937 bits(7);
  std::string content(ASSET_BYTES, '\0');
  for (char& c : content) c = static_cast<char>(bits());
  return content;
}

void write_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary);
  out << content;
}

// A number the kernel keeps about process `pid`, such as "VmRSS" (kB); -1 when not there.
long process_status(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

Json post(httplib::Client& client, const std::string& path, const Json& body) {
  const auto reply = client.Post("/api/modbus" + path, body.dump(), "application/json");
  if (!reply) return {{"transport", httplib::to_string(reply.error())}};
  Json parsed = Json::parse(reply->body, nullptr, false);
  parsed["status"] = reply->status;
  return parsed;
}

// The installed build in a folder of its own, with a page folder that holds an asset of a few
// MB, and its data folder beside the program.
class Engine {
 public:
  Engine() {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(web() / "assets");
    fs::copy_file(TOLVANE_PACKAGED_EXE, dir_.path() / "bin" / "tolvane");
    write_file(web() / "index.html", "<!doctype html><title>Tolvane</title>\n");
    write_file(web() / "assets" / ASSET_NAME, asset_content());
    port_ = testing::free_port();
    process_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{(dir_.path() / "bin" / "tolvane").string(), "--api-only", "--port", std::to_string(port_)});
    httplib::Client probe("127.0.0.1", port_);
    started_ = eventually([&] { return static_cast<bool>(probe.Get("/api/modbus/workspace")); }, 30s);
  }

  bool started() const { return started_; }
  int port() const { return port_; }
  fs::path web() const { return dir_.path() / "share" / "tolvane" / "web"; }
  long rss_kb() const { return process_status(process_->pid(), "VmRSS"); }

  std::unique_ptr<httplib::Client> client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(60);
    client->set_write_timeout(60);
    client->set_keep_alive(true);
    // A request's head and body leave in two writes: without this the body waits for the
    // engine's delayed acknowledgement of the head, some 40 ms a request.
    client->set_tcp_nodelay(true);
    return client;
  }

  // The engine's master on its own simulator over Modbus TCP, the traffic log filled past its
  // bound with requests and replies of 125 registers, exception replies among them. False
  // when a step failed (the reason is in the test's output).
  bool connect_and_fill_log() {
    auto control = client();
    const int sim_port = testing::free_port();
    const Json started = post(*control, "/sim/start",
                              {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", sim_port}, {"unit", 1}, {"size", 2000}});
    const Json connected =
        post(*control, "/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", sim_port}, {"timeoutMs", 2000}});
    if (started["status"] != 200 || connected["status"] != 200) {
      ADD_FAILURE() << started.dump() << " " << connected.dump();
      return false;
    }
    std::atomic<int> failed{0};
    auto reader = [this, &failed](int reads) {
      auto c = client();
      for (int i = 0; i < reads; ++i) {
        // Every 50th read runs past the end of the simulator's table: an exception reply.
        const int address = i % 50 == 49 ? 1990 : 125 * (i % 8);
        const Json result =
            post(*c, "/read", {{"slave", 1}, {"function", 3}, {"address", address}, {"quantity", 125}});
        if (result["status"] != 200) ++failed;
      }
    };
    // Two entries a read: enough reads to pass the bound.
    constexpr int READS = static_cast<int>(LOG_BOUND) / 2 / 2 + 500;
    std::thread other(reader, READS);
    reader(READS);
    other.join();
    EXPECT_EQ(failed, 0);
    return failed == 0;
  }

  // Disconnects, and then fails to connect to a port where nothing listens: the log's newest
  // entries are then "info" and "error" ones, and from here on it stays as it is.
  void disconnect_and_fail() {
    auto c = client();
    post(*c, "/disconnect", Json::object());
    post(*c, "/connect", {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", testing::free_port()}, {"timeoutMs", 2000}});
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> process_;
  bool started_ = false;
};

LogEntry entry_from(const Json& json) {
  LogEntry entry;
  entry.seq = json.at("seq").get<std::int64_t>();
  entry.t = json.at("t").get<double>();
  entry.kind = json.at("kind").get<std::string>();
  entry.text = json.at("text").get<std::string>();
  entry.hex = json.value("hex", "");
  if (json.contains("slave")) entry.extras.slave = json["slave"].get<int>();
  if (json.contains("fc")) entry.extras.fc = json["fc"].get<int>();
  if (json.contains("ms")) entry.extras.ms = json["ms"].get<double>();
  if (json.contains("err")) entry.extras.err = json["err"].get<std::string>();
  return entry;
}

// Everything the log holds, oldest first, read through the route the page uses for it.
std::vector<LogEntry> logged_entries(httplib::Client& client) {
  std::vector<LogEntry> entries;
  std::string before;
  for (;;) {
    const auto reply = client.Get("/api/modbus/log?limit=1000" + (before.empty() ? "" : "&before=" + before));
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "the log could not be read";
      return entries;
    }
    const Json page = Json::parse(reply->body);
    std::vector<LogEntry> older;
    for (const Json& entry : page["log"]) older.push_back(entry_from(entry));
    entries.insert(entries.begin(), older.begin(), older.end());
    if (!page["more"].get<bool>() || older.empty()) return entries;
    before = std::to_string(older.front().seq);
  }
}

// Up to 80 bytes from `at`, with anything but printable ASCII as \xNN.
std::string excerpt(const std::string& text, std::size_t at) {
  std::string out;
  for (std::size_t i = at; i < std::min(text.size(), at + 80); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Where two texts first part, in words fit for a failure message (they are megabytes long).
std::string first_difference(const std::string& got, const std::string& expected) {
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(at - got.begin());
  const std::size_t from = offset > 40 ? offset - 40 : 0;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) + ", first difference at byte " +
         std::to_string(offset) + ": got \"" + excerpt(got, from) + "\", expected \"" + excerpt(expected, from) + "\"";
}

std::string export_path(bool csv) { return csv ? "/api/modbus/log/export?format=csv" : "/api/modbus/log/export"; }

TEST(HttpStream, TheExportHoldsTheLogLineForLine) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(engine.connect_and_fill_log());
  engine.disconnect_and_fail();
  const auto client = engine.client();

  const std::vector<LogEntry> entries = logged_entries(*client);
  ASSERT_EQ(entries.size(), LOG_BOUND) << "the log is at its bound: its oldest entries are gone";
  for (const std::string kind : {"tx", "rx", "info", "error"}) {
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.kind == kind; })) << kind;
  }
  for (const bool csv : {true, false}) {
    SCOPED_TRACE(csv ? "csv" : "text");
    const auto reply = client->Get(export_path(csv));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->get_header_value("Content-Type"), csv ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8");
    const std::string expected = api::_log_text(entries, csv);
    EXPECT_GT(expected.size(), 5U * 1024 * 1024);
    EXPECT_TRUE(reply->body == expected) << first_difference(reply->body, expected);
  }

  // A cleared log: the header alone, or one empty line.
  ASSERT_EQ(post(*client, "/log/clear", Json::object())["status"], 200);
  for (const bool csv : {true, false}) {
    const auto reply = client->Get(export_path(csv));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, csv ? "time,direction,slave,function,bytes,description,response_ms\r\n" : "\r\n");
  }
}

// A client socket with a small receive buffer, so that the engine's sending waits on the client.
int small_window_connection(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Smaller still, loopback TCP would wait on its own acknowledgements rather than the reader.
  const int small = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a GET for `path` and reads the reply 1 KB at a time, resting a moment every 8 KB (at
// most 8 MB a second, slower than the engine makes an export or reads a file),
// until the engine closes. Each wait for bytes is bounded only so that a broken engine cannot
// hang the test.
std::string slow_get(int port, const std::string& path) {
  const int fd = small_window_connection(port);
  if (fd < 0) return "no connection";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "not sent";
  }
  std::string reply;
  char piece[1024];
  std::size_t since_rest = 0;
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 30000) <= 0) break;
    const ssize_t got = recv(fd, piece, sizeof piece, 0);
    if (got <= 0) break;
    reply.append(piece, static_cast<std::size_t>(got));
    since_rest += static_cast<std::size_t>(got);
    if (since_rest >= 8 * 1024) {
      since_rest = 0;
      std::this_thread::sleep_for(1ms);
    }
  }
  close(fd);
  return reply;
}

std::string header_value(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// The body of a reply in HTTP chunks; "broken" when the chunks do not add up.
std::string unchunked(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) return "broken: no chunk size";
    std::size_t size = 0;
    const char* digits = body.data() + at;
    if (std::from_chars(digits, body.data() + line_end, size, 16).ptr != body.data() + line_end) return "broken: chunk size";
    at = line_end + 2;
    if (size == 0) return body.substr(at) == "\r\n" ? out : "broken: bytes after the last chunk";
    if (at + size + 2 > body.size() || body.compare(at + size, 2, "\r\n") != 0) return "broken: chunk cut short";
    out.append(body, at, size);
    at += size + 2;
  }
}

TEST(HttpStream, ASlowReaderGetsEveryByte) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(engine.connect_and_fill_log());
  engine.disconnect_and_fail();
  const auto client = engine.client();

  struct Case {
    std::string_view name;
    std::string path;
    std::string expected;
    bool chunked;
  };
  const Case cases[] = {
      {"asset", ASSET_PATH, asset_content(), false},
      {"export as csv", export_path(true), client->Get(export_path(true))->body, true},
      {"export as text", export_path(false), client->Get(export_path(false))->body, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.expected.size(), 2U * 1024 * 1024) << "large enough to fill the socket's buffers many times";
    const std::string reply = slow_get(engine.port(), c.path);
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply.substr(0, 200);
    const std::string head = reply.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    std::string body = reply.substr(head_end + 4);
    if (c.chunked) {
      EXPECT_EQ(header_value(head, "Transfer-Encoding"), "chunked") << head;
      body = unchunked(body);
    } else {
      EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(c.expected.size())) << head;
    }
    EXPECT_TRUE(body == c.expected) << first_difference(body, c.expected);
  }
}

// Exports of the whole log by several clients at once, round after round, while the engine
// polls at its fastest and a page follows it: what the exports took must be given back. The
// baseline is taken once the log is at its bound and polling has run a while. Made whole, each
// export's file stayed in its worker's allocator arena (about 150 MB kept after these rounds);
// streamed, the figure after them is the baseline or below, so the margin is wide either way.
TEST(HttpStream, ManyExportsAtOnceLeaveTheMemoryWhereItWas) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  ASSERT_TRUE(engine.connect_and_fill_log());
  const auto control = engine.client();
  Json blocks = Json::array();
  for (int i = 0; i < 6; ++i) {
    blocks.push_back({{"id", "b" + std::to_string(i)}, {"slave", 1}, {"function", 3}, {"address", 125 * (i % 4)},
                      {"quantity", 125}, {"intervalMs", 10}});
  }
  Json listed = Json::object();
  listed["blocks"] = blocks;
  const auto put = control->Put("/api/modbus/blocks", listed.dump(), "application/json");
  ASSERT_TRUE(put && put->status == 200);
  ASSERT_EQ(post(*control, "/polling", {{"running", true}})["status"], 200);

  std::atomic<bool> following{true};
  std::thread page([&engine, &following] {
    auto c = engine.client();
    std::int64_t seq = 0;
    while (following) {
      const auto state = c->Get("/api/modbus/state?v=-1&log=" + std::to_string(seq));
      if (!state) return;
      seq = Json::parse(state->body, nullptr, false).value("logSeq", seq);
      std::this_thread::sleep_for(20ms);  // a page's pace, not a wait for anything
    }
  });
  // Polling fills the log with its own entries and the engine settles into its working size.
  const auto polls = [&] {
    const auto state = control->Get("/api/modbus/state?v=-1&log=0");
    if (!state) return 0;
    const Json parsed = Json::parse(state->body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("blocks")) return 0;
    const Json& listed_blocks = parsed["blocks"];
    int total = 0;
    for (const auto& [id, block] : listed_blocks.items()) total += block.value("polls", 0);
    return total;
  };
  EXPECT_TRUE(eventually([&] { return polls() >= 3000; }, 120s)) << polls() << " polls";
  const long before = engine.rss_kb();

  constexpr int ROUNDS = 6;
  constexpr int CLIENTS = 8;  // every worker
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), engine.rss_kb());
      std::this_thread::sleep_for(5ms);  // a sample, not a wait for anything
    }
  });
  std::atomic<int> whole{0};
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
      clients.emplace_back([&engine, &whole, i] {
        auto c = engine.client();
        const bool asset = i == CLIENTS - 1;
        const auto reply = c->Get(asset ? ASSET_PATH : export_path(i % 2 == 0));
        if (reply && reply->status == 200 && reply->body.size() > (asset ? ASSET_BYTES - 1 : 5U * 1024 * 1024)) ++whole;
      });
    }
    for (std::thread& t : clients) t.join();
  }
  const long after = engine.rss_kb();
  sampling = false;
  sampler.join();
  following = false;
  page.join();

  EXPECT_EQ(whole, ROUNDS * CLIENTS) << "every reply came whole";
  std::cout << "resident memory: " << before / 1024 << " MB before, peak " << peak / 1024 << " MB, "
            << after / 1024 << " MB after " << ROUNDS * CLIENTS << " large replies\n";
  EXPECT_LT(after - before, 20 * 1024) << "kB kept after the exports";
}

}  // namespace
}  // namespace tolvane
