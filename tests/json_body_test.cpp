// Request bodies as the engine reads them, the engine run as a process of its own (the
// installed build, its data folder beside it) and driven over loopback HTTP: the largest body
// of every costly shape read in processor time proportional to its size, the engine answering
// while large bodies are read, members kept in the order sent with the rule for a key given
// twice, the largest double beside a number beyond it, a workspace file that is JSON but no
// object, and messages that quote at most 200 characters of the user's input. The reader is
// also held to the JSON library's own parser on a table of texts.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/json_bodies.hpp"
#include "support/json_reference.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

constexpr std::size_t BODY_BYTES_MAX = 16 * 1024 * 1024;
constexpr int BODY_DEPTH = 64;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A copy of the installed build in a folder of its own, its data folder beside it, serving
// the API on a free loopback port for the life of the object.
class Engine {
 public:
  Engine() {
    fs::create_directories(data());
    fs::copy_file(TOLVANE_PACKAGED_EXE, dir_.path() / "tolvane");
    port_ = testing::free_port();
    process_ = std::make_unique<testing::Subprocess>(
        std::vector<std::string>{(dir_.path() / "tolvane").string(), "--api-only", "--port", std::to_string(port_)});
    httplib::Client probe("127.0.0.1", port_);
    started_ = eventually([&] { return static_cast<bool>(probe.Get("/api/modbus/workspace")); }, 20s);
  }
  bool started() const { return started_; }
  fs::path data() const { return dir_.path() / "data"; }

  // A client that waits long for a reply: only a failing run ever waits this out.
  std::unique_ptr<httplib::Client> client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_connection_timeout(10);
    client->set_read_timeout(90);
    client->set_write_timeout(90);
    return client;
  }

  // What the kernel keeps about the engine, such as "VmHWM" (its peak resident memory, kB).
  long status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

  // The engine's processor time so far (user and system), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // fields from the third on
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> process_;
  bool started_ = false;
};

// Status and JSON reply of one request; status 0 when no reply came.
std::pair<int, Json> exchange(httplib::Client& client, const std::string& method, const std::string& path,
                              const std::string& body = {}) {
  const std::string url = "/api/modbus" + path;
  const auto result = method == "GET"   ? client.Get(url.c_str())
                      : method == "PUT" ? client.Put(url.c_str(), body, "application/json")
                                        : client.Post(url.c_str(), body, "application/json");
  if (!result) return {0, Json()};
  // The library's own parser takes a long time over a reply of many keys: it walks the keys
  // read so far for each new one.
  return {result->status, parse_within_depth(result->body, 200)};
}

TEST(JsonBody, TheLargestBodyOfEveryCostlyShapeIsReadInAFewProcessorSeconds) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const auto client = engine.client();
  for (const testing::BodyShape& shape : testing::costly_body_shapes()) {
    SCOPED_TRACE(std::string(shape.name));
    const std::string body = testing::body_of(shape, BODY_BYTES_MAX);
    const double before = engine.cpu_seconds();
    const auto reply = client->Post("/api/modbus/crc", body, "application/json");
    const double spent = engine.cpu_seconds() - before;
    ASSERT_TRUE(reply) << "no reply within the client's 90 s";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, testing::CRC_OF_BODY_HEX) << "the last member was read";
    // About a second at most on a small machine, reading and freeing the value together; a
    // reader that slows down as the body grows takes minutes.
    EXPECT_LT(spent, 10.0) << body.size() << " bytes";
    std::printf("%-40s %9zu bytes: %.2f s of the engine's processor time\n", std::string(shape.name).c_str(),
                body.size(), spent);
  }
}

const testing::BodyShape& shape_named(std::string_view name) {
  for (const testing::BodyShape& shape : testing::costly_body_shapes()) {
    if (shape.name == name) return shape;
  }
  throw std::invalid_argument("no body shape " + std::string(name));
}

// The value of the costliest body for memory, 16 MB of lists nested 63 deep, takes about
// 550 MB of the engine's memory while it is read; a copy of it made on the way to the route
// took that to 1.1 GB.
TEST(JsonBody, TheValueOfABodyIsHeldOnce) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const std::string body = testing::body_of(shape_named("lists nested 63 deep in a list"), BODY_BYTES_MAX);
  const long before = engine.status("VmHWM");
  const auto reply = engine.client()->Post("/api/modbus/crc", body, "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, testing::CRC_OF_BODY_HEX);
  const long grown = (engine.status("VmHWM") - before) / 1024;
  EXPECT_LT(grown, 800) << "MB more at the peak";
  std::printf("peak resident memory grew by %ld MB for one %zu-byte body\n", grown, body.size());
}

TEST(JsonBody, TheEngineAnswersWhileEightLargeBodiesAreRead) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const std::string body = testing::body_of(shape_named("distinct keys"), 2 * 1024 * 1024);
  const double before = engine.cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered = 0;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      const auto client = engine.client();
      const auto reply = client->Post("/api/modbus/crc", body, "application/json");
      if (reply && reply->status == 200) ++answered;
    });
  }
  // Every worker is reading a body by the time the engine has spent a second on them, unless
  // they are all read already.
  eventually([&] { return answered == 8 || engine.cpu_seconds() - before > 1.0; }, 90s);
  const auto [status, state] = exchange(*engine.client(), "GET", "/state");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answered, 8);
  // A moment once the bodies take a fraction of a second each; minutes when each takes half a
  // minute of processor time.
  EXPECT_LT(waited, 30.0) << "seconds until /state was answered";
  std::printf("/state answered %.2f s after eight %zu-byte bodies were sent\n", waited, body.size());
}

// Members in the order sent, a key given twice kept in its first place with its later value,
// at any size of object; as deep as a body may go and no deeper.
TEST(JsonBody, MembersKeepTheirOrderAndAKeyGivenTwiceTakesItsLaterValueInItsFirstPlace) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const auto client = engine.client();

  // 20 000 keys in a scrambled order, every 1000th given again at the end with a new value.
  constexpr int KEYS = 20'000;
  const auto key_of = [](int i) { return "k" + std::to_string((i * 7919) % KEYS); };
  std::string many = "{";
  std::vector<std::string> values(KEYS);
  for (int i = 0; i < KEYS; ++i) {
    many += (i ? "," : "") + ("\"" + key_of(i) + "\":" + std::to_string(i));
    values[static_cast<std::size_t>(i)] = std::to_string(i);
  }
  for (int i = 0; i < KEYS; i += 1000) {
    many += ",\"" + key_of(i) + "\":\"again\"";
    values[static_cast<std::size_t>(i)] = "\"again\"";
  }
  many += "}";
  std::string expected_many = "{";
  for (int i = 0; i < KEYS; ++i) {
    expected_many += (i ? "," : "") + ("\"" + key_of(i) + "\":" + values[static_cast<std::size_t>(i)]);
  }
  expected_many += "}";

  struct Case {
    std::string_view name;
    std::string workspace;  // as sent
    std::string expected;   // as read back, in the engine's compact layout; "" when refused
  };
  const auto nested = [](int levels, std::string_view space) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"n\":" + std::string(space);
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
  };
  const std::vector<Case> cases{
      {"a few members", R"({"zeta": 1, "alpha": 2, "mid": 3})", R"({"zeta":1,"alpha":2,"mid":3})"},
      {"a key given twice among a few", R"({"b": 1, "a": 2, "b": 3})", R"({"b":3,"a":2})"},
      {"a key given three times, the last an object", R"({"x": [1], "y": 0, "x": "two", "z": 0, "x": {"v": 3}})",
       R"({"x":{"v":3},"y":0,"z":0})"},
      {"a key spelled with an escape the second time", R"({"a": 1, "b": 2, "\u0061": 3})", R"({"a":3,"b":2})"},
      {"a key given twice in a nested object of many keys",
       R"({"o": {"k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9, "k2": 0, "k10": 10}})",
       R"({"o":{"k1":1,"k2":0,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10}})"},
      {"20 000 keys, some given again", many, expected_many},
      {"as deep as a body may go", nested(BODY_DEPTH, " "), nested(BODY_DEPTH, "")},
      {"one level deeper", nested(BODY_DEPTH + 1, " "), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto [saved, saved_reply] = exchange(*client, "PUT", "/workspace", R"({"workspace": )" + c.workspace + "}");
    if (c.expected.empty()) {
      EXPECT_EQ(saved, 400);
      EXPECT_EQ(saved_reply["error"], "No workspace in the request.");
      continue;
    }
    ASSERT_EQ(saved, 200) << saved_reply.dump();
    const auto [status, read_back] = exchange(*client, "GET", "/workspace");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(read_back["workspace"].dump(), c.expected) << "members and their order";
  }
}

TEST(JsonBody, TheLargestDoubleKeepsItsValueBesideNumbersBeyondIt) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const auto client = engine.client();
  const auto [saved, reply] = exchange(*client, "PUT", "/workspace",
                                       R"({"workspace": {"largest": 1.7976931348623157e308, "huge": 1e400,
                                           "lowest": -1.7976931348623157e308, "hugeBelow": -1e400,
                                           "tiny": 1e-400, "list": [1e400, 1.7976931348623157e308, "1e400"]}})");
  ASSERT_EQ(saved, 200) << reply.dump();
  const auto [status, read_back] = exchange(*client, "GET", "/workspace");
  ASSERT_EQ(status, 200);
  const Json& workspace = read_back["workspace"];
  const double largest = std::numeric_limits<double>::max();
  EXPECT_EQ(workspace["largest"], largest);
  EXPECT_EQ(workspace["lowest"], -largest);
  // An infinity is written as null: JSON has no spelling for it.
  EXPECT_EQ(workspace["huge"], nullptr);
  EXPECT_EQ(workspace["hugeBelow"], nullptr);
  EXPECT_EQ(workspace["tiny"], 0.0);
  EXPECT_EQ(workspace["list"], Json::parse(R"([null, 1.7976931348623157e308, "1e400"])"));

  // A field's own range check still answers for a number beyond a double.
  const auto [refused, message] = exchange(*client, "POST", "/connect", R"({"mode": "demo", "baud": 1e400})");
  EXPECT_EQ(refused, 400);
  EXPECT_EQ(message["error"], "baud must be between 50 and 4000000.");
}

TEST(JsonBody, AWorkspaceFileThatIsJsonButNoObjectIsSetAsideAsDamaged) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const auto client = engine.client();
  struct Case {
    std::string_view name;
    std::string file;
    bool damaged;
  };
  const std::vector<Case> cases{
      {"a list", "[1, 2]", true},           {"a text", R"("poll")", true}, {"a number", "42", true},
      {"null", "null", true},               {"true", "true", true},        {"not JSON", "{\"tab\": ", true},
      {"an object", R"({"tab": "poll"})", false},
  };
  const fs::path file = engine.data() / "workspace.json";
  const fs::path set_aside = engine.data() / "workspace.damaged.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::error_code ignored;
    fs::remove(set_aside, ignored);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
    const auto [status, reply] = exchange(*client, "GET", "/workspace");
    ASSERT_EQ(status, 200);
    if (c.damaged) {
      EXPECT_EQ(reply["workspace"], nullptr);
      EXPECT_EQ(reply.value("damaged", false), true);
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(contents(set_aside), c.file) << "kept for the user to rescue";
    } else {
      EXPECT_EQ(reply["workspace"], Json::parse(c.file));
      EXPECT_FALSE(reply.contains("damaged"));
      EXPECT_EQ(contents(file), c.file);
    }
  }
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(JsonBody, MessagesQuoteAtMostTwoHundredCharactersOfTheInput) {
  Engine engine;
  ASSERT_TRUE(engine.started());
  const auto client = engine.client();
  struct Case {
    std::string_view name;
    std::string path;
    Json body;
    int status;
    std::string message;
    bool demo_first = false;
  };
  const std::string cut = "\u2026";
  const std::vector<Case> cases{
      {"a hex token", "/crc", {{"hex", "01 " + std::string(5000, 'z')}}, 400,
       "'" + std::string(200, 'z') + cut + "' is not a hex byte."},
      {"a hex token of odd length", "/crc", {{"hex", std::string(1001, '1')}}, 400,
       "'" + std::string(200, '1') + cut + "' has an odd number of hex digits."},
      {"a connection type of 300 two-byte characters", "/connect", {{"mode", repeated("\u00e9", 300)}}, 400,
       "Unknown connection type '" + repeated("\u00e9", 200) + cut + "'."},
      {"a connection type given as a list", "/connect", {{"mode", Json(std::vector<int>(300, 7))}}, 400,
       "Unknown connection type '[" + repeated("7,", 99) + "7" + cut + "'."},
      {"a connection type of exactly 200 characters", "/connect", {{"mode", std::string(200, 'm')}}, 400,
       "Unknown connection type '" + std::string(200, 'm') + "'."},
      {"a table of the simulator", "/sim/write", {{"table", std::string(201, 't')}, {"address", 0}, {"values", {1}}}, 400,
       "Unknown table '" + std::string(200, 't') + cut + "'."},
      {"a kind of search", "/scan", {{"kind", std::string(100'000, 'k')}}, 400,
       "Unknown search '" + std::string(200, 'k') + cut + "'.", true},
      {"a serial port", "/connect", {{"mode", "serial"}, {"port", "/dev/" + std::string(300, 'p')}}, 409,
       "'/dev/" + std::string(195, 'p') + cut + "' is not a port name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    if (c.demo_first) {
      ASSERT_EQ(exchange(*client, "POST", "/connect", R"({"mode": "demo"})").first, 200);
    }
    const auto [status, reply] = exchange(*client, "POST", c.path, c.body.dump());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply["error"], c.message);
  }
}

TEST(JsonReader, ReadsEveryTextAsTheLibraryParserDoes) {
  const std::vector<std::string> texts{
      "{}", "[]", "0", "-0", "\"text\"", "null", "true", " \n\t{ } ", "", "   ", "{", "{\"a\":1,}", "[1,]", "{} {}", "{}x",
      R"({"b": 1, "a": 2, "b": 3})", R"([{"k": 1, "k": null}, {"k": [], "j": 0, "k": {}}])",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k1":10,"k5":11,"k1":12})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8})",
      R"({"":1,"":2,"\u0000":3,"\u0000":4})", R"({"\u00e9": 1, "é": 2})", "{\"a\\\"b\": \"c\\\\\"}",
      "\xEF\xBB\xBF{\"bom\": true}", "{\"bad\": \"\xC3\x28\"}", "{\"bad\xFF\": 1}", "{\"a\": \"\\ud800\"}",
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
      "[1.5, -0.0, 1E2, 1e-400, 2.5e+3, 0.1]", "[01]", "[1.]", "[.5]", "[-]", "[1e400]", "{\"a\": 1e400}",
      "[true, false, null, tru]", "/* comment */ {}", "{\"a\" 1}", "{1: 2}", "[\"\\x\"]",
      "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}",
      "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}",
      std::string(65, '[') + std::string(65, ']'), std::string(66, '[') + std::string(66, ']'),
      std::string(66, '[') + std::string(65, ']'),
  };
  for (const std::string& text : texts) {
    const Json expected = testing::library_parse(text, BODY_DEPTH);
    const Json read = parse_within_depth(text, BODY_DEPTH);
    ASSERT_EQ(read.is_discarded(), expected.is_discarded()) << text;
    if (!expected.is_discarded()) {
      EXPECT_EQ(read, expected) << text << " read as " << read.dump();
    }
  }
}

TEST(JsonReader, ReadsNumbersBeyondADoubleAsInfinityWhenAsked) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double largest = std::numeric_limits<double>::max();
  struct Case {
    std::string text;
    std::optional<Json> expected;  // nothing: refused
  };
  const std::vector<Case> cases{
      {R"({"a": 1e400})", Json{{"a", infinity}}},
      {R"({"a": -1e400, "b": 1.7976931348623157e308, "c": -1.7976931348623157e308})",
       Json{{"a", -infinity}, {"b", largest}, {"c", -largest}}},
      {R"([1e400, 1e-400, 2, 1.8e308, 1.7976931348623157e308, 1.7976931348623158e308])",
       Json{infinity, 0.0, 2, infinity, largest, largest}},
      {"[1" + std::string(400, '0') + ", -1" + std::string(400, '0') + ".5]", Json{infinity, -infinity}},
      {R"({"1e400": "1e400", "k\"1e400": 1e400, "s": "\\"})", Json{{"1e400", "1e400"}, {"k\"1e400", infinity}, {"s", "\\"}}},
      {R"({"a": 1e400, "a": 5})", Json{{"a", 5}}},
      {R"({"a": 1e400-3})", std::nullopt},
      {R"({"a": 01e400})", std::nullopt},
      {R"({"a": 1e400,})", std::nullopt},
      {R"({"a": 1e400} x)", std::nullopt},
      {"{\"a\": 1e400, \"deep\": " + std::string(65, '[') + std::string(65, ']') + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json read = parse_within_depth(c.text, BODY_DEPTH, HugeNumbers::AsInfinity);
    if (!c.expected) {
      EXPECT_TRUE(read.is_discarded()) << c.text << " read as " << read.dump();
      continue;
    }
    EXPECT_EQ(read, *c.expected) << c.text << " read as " << read.dump();
    EXPECT_TRUE(parse_within_depth(c.text, BODY_DEPTH).is_discarded()) << c.text << ": refused unless asked";
  }
}

}  // namespace
}  // namespace tolvane
