// The engine's HTTP interface against a real server on a loopback port.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include <thread>

#include "maps/map_store.hpp"
#include "support/line_peers.hpp"
#include "support/loopback_app.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::LoopbackApp;
using testing::TempDir;

class HttpApi : public ::testing::Test {
 protected:
  HttpApi() {
    web_.write("web/index.html", "<!doctype html><title>page</title>");
    web_.write("web/assets/app-1a2b3c.js", "console.log(1)");
    web_.write("web/assets/style-4d5e.css", "body{}");
    // Larger than a reply is gathered to before it is sent, like the page's real script.
    web_.write("web/assets/big-9f8e.js", std::string(300 * 1024, 'x'));
    web_.write("secret.txt", "outside the web folder");
    std::filesystem::create_symlink(web_.path() / "secret.txt", web_.path() / "web" / "leak.txt");
    std::filesystem::create_symlink(web_.path(), web_.path() / "web" / "up");
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
    client_ = app_->client();
  }

  httplib::Result post_json(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), body, "application/json");
  }

  static Json json(const httplib::Result& result) { return Json::parse(result->body); }

  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HttpApi, CrcAnswersTheFourMembers) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"read request", R"({"hex": "01 03 00 00 00 0A"})", R"({"crc":52677,"lo":197,"hi":205,"frame":"01 03 00 00 00 0A C5 CD"})"},
      {"empty input", R"({"hex": ""})", R"({"crc":65535,"lo":255,"hi":255,"frame":"FF FF"})"},
      {"no hex at all", R"({})", R"({"crc":65535,"lo":255,"hi":255,"frame":"FF FF"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = post_json("/api/modbus/crc", c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(result->body, c.reply);
  }
}

TEST_F(HttpApi, CrcOfSpacedAndCommaFormsAgree) {
  EXPECT_EQ(post_json("/api/modbus/crc", R"({"hex": "0x01,0x03"})")->body,
            post_json("/api/modbus/crc", R"({"hex": "01 03"})")->body);
}

TEST_F(HttpApi, BodiesThatAreNotJsonActAsEmpty) {
  const auto plain = client_->Post("/api/modbus/crc", R"({"hex": "01 03"})", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(json(plain)["frame"], "FF FF");
  const auto garbage = post_json("/api/modbus/crc", "this is not json");
  EXPECT_EQ(json(garbage)["frame"], "FF FF");
  const auto list = post_json("/api/modbus/crc", "[1, 2]");
  EXPECT_EQ(json(list)["frame"], "FF FF");
}

TEST_F(HttpApi, BadInputAnswers400WithTheEnvelope) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"bad hex for crc", "/api/modbus/crc", R"({"hex": "01 zz"})", "'zz' is not a hex byte."},
      {"odd digits for decode", "/api/modbus/decode", R"({"hex": "123"})", "'123' has an odd number of hex digits."},
      {"hex that is not text", "/api/modbus/crc", R"({"hex": 12})", "hex must be a text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = post_json(c.path, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(result->body, Json({{"ok", false}, {"error", c.error}, {"hint", ""}}).dump());
  }
}

TEST_F(HttpApi, DecodeNeedsNoConnection) {
  // With no map bound to slave 1 the decoder names no points (its maps have tests of their own).
  const auto devices = maps::map_store().devices();
  maps::map_store().set_devices({});
  const auto rtu = post_json("/api/modbus/decode", R"({"hex": "01 03 00 00 00 0A C5 CD"})");
  maps::map_store().set_devices(devices);
  ASSERT_TRUE(rtu);
  EXPECT_EQ(rtu->status, 200);
  EXPECT_EQ(rtu->body,
            R"j({"fields":[["Slave ID","1"],["CRC","C5 CD (correct)"],["Function","03 Read Holding Registers"],)j"
            R"j(["Address","0 (0x0000)"],["Quantity","10"]],"notes":[],"kind":"request"})j");

  const auto tcp = post_json("/api/modbus/decode", R"({"hex": "00 01 00 00 00 06 01 03 00 00 00 0A", "framing": "tcp"})");
  EXPECT_EQ(json(tcp)["fields"][0], Json::array({"Transaction", "1"}));

  // Anything but "tcp" is RTU: these 12 bytes then carry a wrong CRC.
  const auto other = post_json("/api/modbus/decode", R"({"hex": "00 01 00 00 00 06 01 03 00 00 00 0A", "framing": 7})");
  EXPECT_EQ(json(other)["fields"][0], Json::array({"Slave ID", "0 (broadcast)"}));
}

TEST_F(HttpApi, UnknownApiAddressesAnswerNotFound) {
  for (const char* path : {"/api/modbus/nosuchroute", "/api/modbus/crc", "/api/other"}) {
    const auto result = client_->Get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_EQ(result->body, "Not found") << path;
  }
}

TEST_F(HttpApi, PageRoutesServeFilesWithTheirCacheRules) {
  struct Case {
    std::string_view name;
    std::string path;
    std::string body;
    std::string cache;
    std::string type;
  };
  const std::string index = "<!doctype html><title>page</title>";
  const Case cases[] = {
      {"root", "/", index, "no-cache", "text/html; charset=utf-8"},
      {"index by name", "/index.html", index, "no-cache", "text/html; charset=utf-8"},
      {"deep link", "/settings/serial", index, "no-cache", "text/html; charset=utf-8"},
      {"asset", "/assets/app-1a2b3c.js", "console.log(1)", "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8"},
      {"stylesheet", "/assets/style-4d5e.css", "body{}", "public, max-age=31536000, immutable", "text/css; charset=utf-8"},
      {"missing asset falls back to the page", "/assets/gone-000.js", index, "no-cache", "text/html; charset=utf-8"},
      {"folder falls back to the page", "/assets", index, "no-cache", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = client_->Get(c.path.c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value_count("Cache-Control"), 1U);
    EXPECT_EQ(result->get_header_value("Cache-Control"), c.cache);
    EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
  }
}

TEST_F(HttpApi, RepliesAreNotCompressedOnLoopback) {
  for (const char* path : {"/assets/app-1a2b3c.js", "/api/modbus/state"}) {
    const auto result = client_->Get(path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 200) << path;
    EXPECT_FALSE(result->has_header("Content-Encoding")) << path;
  }
}

TEST_F(HttpApi, HeadIsAnsweredLikeGetWithoutBody) {
  const auto result = client_->Head("/assets/app-1a2b3c.js");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
}

// Raw requests, because a client library would tidy the path before sending it.
std::string raw_get(int port, const std::string& target, const std::string& host = "127.0.0.1") {
  httplib::Client client("127.0.0.1", port);
  httplib::Request request;
  request.method = "GET";
  request.path = target;
  request.headers.emplace("Host", host);
  httplib::Response response;
  httplib::Error error;
  if (!client.send(request, response, error)) return "no reply";
  return std::to_string(response.status) + " " + response.body;
}

TEST_F(HttpApi, PathsLeadingOutOfTheWebFolderAreNeverServed) {
  const char* attempts[] = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "//etc/passwd",
      "/leak.txt",
      "/up/secret.txt",
      "/assets/%00.js",
  };
  for (const char* target : attempts) {
    const std::string reply = raw_get(app_->port(), target);
    EXPECT_TRUE(reply.starts_with("404 ")) << target << " -> " << reply.substr(0, 60);
    EXPECT_EQ(reply.find("outside the web folder"), std::string::npos) << target;
    EXPECT_EQ(reply.find("root:"), std::string::npos) << target;
  }
}

TEST_F(HttpApi, ForeignHostOrOriginIsRefused) {
  struct Case {
    std::string_view name;
    std::string method;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"rebound host name", "GET", {{"Host", "evil.example:8790"}}, 403},
      {"rebound host on a post", "POST", {{"Host", "attacker.test"}}, 403},
      {"cross-site origin", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"opaque origin", "POST", {{"Origin", "null"}}, 403},
      {"localhost name", "POST", {{"Host", "localhost:1234"}}, 200},
      {"page's own origin", "POST", {{"Origin", "http://127.0.0.1:8790"}}, 200},
      {"ipv6 loopback", "POST", {{"Host", "[::1]:8790"}, {"Origin", "http://[::1]:8790"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request request;
    request.method = c.method;
    request.path = c.method == "GET" ? "/" : "/api/modbus/crc";
    request.headers = c.headers;
    if (c.method == "POST") {
      request.headers.emplace("Content-Type", "application/json");
      request.body = R"({"hex": "01"})";
    }
    httplib::Response response;
    httplib::Error error;
    ASSERT_TRUE(client_->send(request, response, error));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      const Json body = Json::parse(response.body);
      EXPECT_EQ(body["ok"], false);
      EXPECT_FALSE(body["error"].get<std::string>().empty());
      EXPECT_TRUE(body.contains("hint"));
    }
  }
}

// True when `reply` holds a whole HTTP reply: its head and as much body as its Content-Length
// announces (a head without one is whole by itself: no route answers with a body of unknown
// length).
bool whole_reply(const std::string& reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const std::size_t length_at = reply.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > head_end) return true;
  return reply.size() - (head_end + 4) >= std::stoul(reply.substr(length_at + 16));
}

// Sends `request` as it stands and reads, as much as has arrived at a time, until the reply is
// whole, the server closes, or `limit` passes. The limit only keeps a broken server from
// hanging the test; a slow machine never reaches it.
std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds limit = 30s) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "no connection";
  testing::send_all(fd, ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!whole_reply(reply) && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const Bytes got = testing::receive_some(fd, 64 * 1024, 0ms);
    if (got.empty()) break;  // closed
    reply.append(got.begin(), got.end());
  }
  close(fd);
  return reply;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(HttpApi, OnlyOneLoopbackHostIsAccepted) {
  struct Case {
    std::string_view name;
    std::string hosts;  // the Host lines of the request, as sent
    std::string status;
  };
  const Case cases[] = {
      {"plain", "Host: 127.0.0.1\r\n", "HTTP/1.1 200 OK"},
      {"highest port", "Host: 127.0.0.1:65535\r\n", "HTTP/1.1 200 OK"},
      {"localhost with a port", "Host: localhost:8790\r\n", "HTTP/1.1 200 OK"},
      {"encoded NUL", "Host: 127.0.0.1%00.evil\r\n", "HTTP/1.1 403 Forbidden"},
      {"raw NUL", "Host: 127.0.0.1\0.evil\r\n"s, "HTTP/1.1 403 Forbidden"},
      {"empty", "Host: \r\n", "HTTP/1.1 403 Forbidden"},
      {"none", "", "HTTP/1.1 403 Forbidden"},
      {"two, the second foreign", "Host: 127.0.0.1\r\nHost: evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"two loopback ones", "Host: 127.0.0.1\r\nHost: localhost\r\n", "HTTP/1.1 403 Forbidden"},
      {"port past 65535", "Host: 127.0.0.1:99999\r\n", "HTTP/1.1 403 Forbidden"},
      {"port 0", "Host: 127.0.0.1:0\r\n", "HTTP/1.1 403 Forbidden"},
      {"port with a sign", "Host: 127.0.0.1:+80\r\n", "HTTP/1.1 403 Forbidden"},
      {"loopback as a prefix", "Host: 127.0.0.1.evil.example\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange(app_->port(), "GET /index.html HTTP/1.1\r\n" + c.hosts + "Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(reply), c.status) << c.name;
  }
}

TEST_F(HttpApi, APostWithoutALengthHasNoBody) {
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = raw_exchange(app_->port(), "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find(R"("frame":"FF FF")"), std::string::npos) << reply;
  // Waiting for a body would hold the reply for the server's 5 s read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "answered without waiting for a body";
}

TEST_F(HttpApi, IdleConnectionsHoldNoWorker) {
  // Connections that never send a request (a browser's speculative ones, or a client that
  // connects and waits) must not keep the page's own requests waiting.
  // A short pause after each connect lets the server take it: beyond its short listen
  // backlog the kernel would retry the connect only a second or more later.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(testing::connect_loopback(app_->port()));
    std::this_thread::sleep_for(1ms);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto result = post_json("/api/modbus/crc", R"({"hex": "01 03"})");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // Answered at once; a worker per idle connection would have queued it for seconds.
  EXPECT_LT(took, 3s);
  for (int fd : idle) close(fd);
}

TEST_F(HttpApi, BodiesBeyondTheLimitAreRefusedWithoutBeingKept) {
  // Announced too large: refused from the headers alone, before any body byte is sent.
  const std::string announced = raw_exchange(
      app_->port(),
      "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 314572800\r\n\r\n");
  EXPECT_EQ(status_line(announced), "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(announced.find(R"({"ok":false,"error":"The request is too large: the engine takes at most 16 MB.","hint":""})"),
            std::string::npos)
      << announced;

  // A client that asks first is told at once, not invited to send it.
  const std::string asked = raw_exchange(
      app_->port(),
      "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 314572800\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(status_line(asked), "HTTP/1.1 413 Payload Too Large");

  // Chunked, so nothing says how large: refused once 16 MB have come, while the client is
  // still sending, and the connection is closed.
  const int fd = testing::connect_loopback(app_->port());
  ASSERT_GE(fd, 0);
  std::string reply;
  std::thread reader([fd, &reply] {
    for (;;) {
      const Bytes got = testing::receive_some(fd, 64 * 1024, 30s);
      if (got.empty()) return;
      reply.append(got.begin(), got.end());
    }
  });
  const std::string head =
      "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::size_t sent = 0;
  bool refused = send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0;
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  while (!refused && sent < 64 * 1024 * 1024) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  reader.join();
  close(fd);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 413 Payload Too Large");
  EXPECT_LT(sent, 40U * 1024 * 1024) << "the server stopped taking the body";

  // A large body within the limit still works, and the server is still there.
  const std::string big = R"({"pad": ")" + std::string(15 * 1024 * 1024, 'x') + R"(", "hex": "01 03 00 00 00 0A"})";
  // Reading 15 MB of JSON takes the thread-checked build half a minute on a busy machine.
  client_->set_read_timeout(180);
  const auto within = post_json("/api/modbus/crc", big);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->status, 200);
  EXPECT_EQ(json(within)["crc"], 52677);
}

// Reads from `fd` until `text` has arrived (true) or `limit` passes (false); what came is in `seen`.
bool receive_until(int fd, const std::string& text, std::string& seen, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const Bytes got = testing::receive_some(fd, 64 * 1024, 50ms);
    seen.append(got.begin(), got.end());
  }
  return true;
}

TEST_F(HttpApi, ReplyBytesLeaveWhenTheyAreDue) {
  const int fd = testing::connect_loopback(app_->port());
  ASSERT_GE(fd, 0);
  const auto send_text = [fd](const std::string& text) {
    testing::send_all(fd, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  const std::string body = R"({"hex": "01 03 00 00 00 0A"})";
  // A client that asks before sending its body hears the go-ahead while the server waits for it.
  send_text("POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  std::string seen;
  EXPECT_TRUE(receive_until(fd, "HTTP/1.1 100 Continue\r\n\r\n", seen, 15s)) << seen;
  send_text(body);
  EXPECT_TRUE(receive_until(fd, R"("crc":52677)", seen, 15s)) << seen;

  // Two requests in one write on the same connection: both answered, in order, and each reply
  // whole before the next request is read.
  const std::string one = "POST /api/modbus/crc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 16\r\n\r\n{\"hex\": \"01 03\"}";
  const std::string two = "GET /api/modbus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  seen.clear();
  send_text(one + two);
  ASSERT_TRUE(receive_until(fd, R"("polling":)", seen, 15s)) << seen;
  const auto first = seen.find(R"("frame":"01 03)");
  EXPECT_NE(first, std::string::npos) << seen;
  EXPECT_LT(first, seen.find(R"("polling":)"));
  close(fd);

  // A reply larger than what is gathered before sending (the page's script) arrives whole.
  const std::string page =
      raw_exchange(app_->port(), "GET /assets/big-9f8e.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(status_line(page), "HTTP/1.1 200 OK");
  ASSERT_GT(page.size(), 100U * 1024);
  const auto length_at = page.find("Content-Length: ");
  ASSERT_NE(length_at, std::string::npos);
  EXPECT_EQ(page.size() - (page.find("\r\n\r\n") + 4), std::stoul(page.substr(length_at + 16)));
}

TEST_F(HttpApi, IdleKeepAliveConnectionsDoNotStarveWorkers) {
  // Eight idle keep-alive connections would hold every worker; a ninth client must still be
  // answered once their time-out ends them.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(app_->client());
    idle.back()->set_keep_alive(true);
    ASSERT_TRUE(idle.back()->Get("/"));
  }
  auto late = app_->client();
  late->set_read_timeout(5);
  const auto result = late->Post("/api/modbus/crc", "{}", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

}  // namespace
}  // namespace tolvane
