// Request heads a hostile or careless client may send, against the engine's real server on a
// loopback port (raw sockets), and the HeadReader that checks them.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/connections.hpp"
#include "api/request_head.hpp"
#include "support/eventually.hpp"
#include "support/line_peers.hpp"
#include "support/loopback_app.hpp"
#include "support/process_status.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using api::HeadReader;
using testing::LoopbackApp;
using testing::TempDir;

const std::string HOST = "Host: 127.0.0.1\r\n";
const std::string STATE = "GET /api/modbus/state HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n";
const std::string CRC_BODY = R"({"hex": "01 03"})";  // its frame: "01 03 00 21"

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything the server sends on `fd` until it ends the connection (true) or `limit` passes.
bool read_until_closed(int fd, std::string& seen, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left, 100))) <= 0) continue;
    char chunk[65536];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return true;  // closed, or reset after the reply
    seen.append(chunk, static_cast<std::size_t>(got));
  }
}

struct Exchange {
  std::string received;  // every byte the server sent
  bool closed = false;   // the server ended the connection within the limit
};

// Sends `request` on a new connection while another thread reads, so that a large request
// never blocks the test while the server answers, and reads until the server closes.
Exchange exchange(int port, const std::string& request, std::chrono::milliseconds limit = 30s) {
  Exchange result;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return result;
  std::thread reader([&] { result.closed = read_until_closed(fd, result.received, limit); });
  send_text(fd, request);
  reader.join();
  close(fd);
  return result;
}

struct Reply {
  std::string status;  // the status line
  std::string head;
  std::string body;
};

// The whole replies in `bytes`, in order; a cut-off one at the end is left out.
std::vector<Reply> replies(std::string_view bytes) {
  std::vector<Reply> found;
  for (;;) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return found;
    Reply reply;
    reply.head = std::string(bytes.substr(0, head_end + 2));
    reply.status = reply.head.substr(0, reply.head.find("\r\n"));
    bytes.remove_prefix(head_end + 4);
    if (reply.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
      // Streamed replies come in chunks: "<hex size>\r\n<data>\r\n", ending with a chunk of 0.
      for (;;) {
        const std::size_t line_end = bytes.find("\r\n");
        if (line_end == std::string_view::npos) return found;
        const std::size_t size = std::stoul(std::string(bytes.substr(0, line_end)), nullptr, 16);
        if (bytes.size() < line_end + 2 + size + 2) return found;
        reply.body += bytes.substr(line_end + 2, size);
        bytes.remove_prefix(line_end + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      std::size_t length = 0;
      const std::size_t at = reply.head.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoul(reply.head.substr(at + 16));
      if (bytes.size() < length) return found;
      reply.body = std::string(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
    found.push_back(std::move(reply));
  }
}

std::string envelope(std::string_view error, std::string_view hint = "") {
  return Json{{"ok", false}, {"error", error}, {"hint", hint}}.dump();
}

std::string crc_request(std::string_view extra_fields = "", std::string_view body = CRC_BODY) {
  return "POST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra_fields) + "Connection: close\r\n\r\n" + std::string(body);
}

// A gzip member holding `data` in one stored (uncompressed) block: what any client's gzip
// makes of it, minus the compression, which makes no difference to the server.
std::string gzip_stored(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  const auto size = static_cast<std::uint16_t>(data.size());
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01", 11);
  for (std::uint16_t half : {size, static_cast<std::uint16_t>(~size)}) {
    out += static_cast<char>(half & 0xFF);
    out += static_cast<char>(half >> 8);
  }
  out += data;
  for (std::uint32_t word : {crc, static_cast<std::uint32_t>(data.size())}) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xFF);
  }
  return out;
}

class HttpHead : public ::testing::Test {
 protected:
  HttpHead() {
    web_.write("web/index.html", "<!doctype html><title>page</title>");
    std::string script;
    for (int i = 0; script.size() < 200 * 1024; ++i) script += "console.log(" + std::to_string(i) + ");\n";
    web_.write("web/assets/app-1a2b3c.js", script);
    app_ = std::make_unique<LoopbackApp>(web_.path() / "web");
  }

  int port() const { return app_->port(); }
  api::EngineServer& server() const { return static_cast<api::EngineServer&>(app_->server()); }

  // A normal request, answered whole: the time it took.
  Clock::duration timed_state() const {
    const auto start = Clock::now();
    const Exchange done = exchange(port(), STATE);
    const auto took = Clock::now() - start;
    const auto got = replies(done.received);
    EXPECT_EQ(got.size(), 1U);
    if (!got.empty()) {
      EXPECT_EQ(got[0].status, "HTTP/1.1 200 OK");
    }
    return took;
  }

  TempDir web_;
  std::unique_ptr<LoopbackApp> app_;
};

// Expects `done` to hold exactly one reply, the refusal, and the connection closed after it.
void expect_refused(const Exchange& done, std::string_view status, const std::string& body, std::string_view name) {
  const auto got = replies(done.received);
  ASSERT_EQ(got.size(), 1U) << name << ": " << done.received.substr(0, 600);
  EXPECT_EQ(got[0].status, status) << name;
  EXPECT_EQ(got[0].body, body) << name;
  EXPECT_NE(got[0].head.find("Connection: close\r\n"), std::string::npos) << name;
  EXPECT_NE(got[0].head.find("Content-Type: application/json"), std::string::npos) << name;
  EXPECT_TRUE(done.closed) << name;
}

TEST_F(HttpHead, CompressedBodiesAreRefusedUnread) {
  const std::string refusal =
      envelope("This engine does not accept compressed request bodies.", "Send the body uncompressed, without a Content-Encoding header.");
  struct Case {
    std::string_view name;
    std::string field;  // the Content-Encoding line
    bool body_sent;     // the body follows the head; otherwise it is announced (1 MB) and never sent
  };
  const Case cases[] = {
      {"gzip, body announced", "Content-Encoding: gzip\r\n", false},
      {"deflate, body announced", "Content-Encoding: deflate\r\n", false},
      {"br, body announced", "Content-Encoding: br\r\n", false},
      {"identity", "Content-Encoding: identity\r\n", false},
      {"name and value in capitals", "CONTENT-ENCODING: GZIP\r\n", false},
      {"gzip, whole body sent", "Content-Encoding: gzip\r\n", true},
      {"deflate, whole body sent", "Content-Encoding: deflate\r\n", true},
  };
  for (const Case& c : cases) {
    std::string request;
    if (c.body_sent) {
      request = crc_request(c.field, gzip_stored(CRC_BODY));
    } else {
      request = "POST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\n" + c.field +
                "Content-Length: 1048576\r\n\r\n";
    }
    // The refusal comes from the head alone: a server reading the announced body first would
    // take the next request's bytes as body, and never answer it.
    const Exchange done = exchange(port(), request + STATE);
    expect_refused(done, "HTTP/1.1 415 Unsupported Media Type", refusal, c.name);
  }
  // The same body uncompressed is answered as ever.
  const auto plain = replies(exchange(port(), crc_request()).received);
  ASSERT_EQ(plain.size(), 1U);
  EXPECT_EQ(plain[0].status, "HTTP/1.1 200 OK");
  EXPECT_NE(plain[0].body.find(R"("frame":"01 03)"), std::string::npos) << plain[0].body;
}

TEST_F(HttpHead, RangeIsIgnoredAndEveryReplyIsWhole) {
  std::string many = "Range: bytes=0-";
  for (int i = 0; i < 2000; ++i) many += ",0-";
  many += "\r\n";
  const std::string ranges[] = {
      "Range: bytes=5-9\r\n",   "Range: bytes=-10\r\n", "Range: bytes=0-0,2-2\r\n", many,
      "Range: bytes=oops\r\n",  "Range: bytes=999999999-\r\n", "rAnGe: bytes=0-1\r\n",
      "Range: bytes=0-1\r\nIf-Range: \"x\"\r\nRange: bytes=2-3\r\n",
  };
  for (const std::string path : {"/assets/app-1a2b3c.js", "/api/modbus/log/export?format=csv", "/api/modbus/crc?x=1"}) {
    const auto whole = replies(exchange(port(), "GET " + path + " HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n").received);
    ASSERT_EQ(whole.size(), 1U) << path;
    for (const std::string& range : ranges) {
      const std::string name = path + " with " + range.substr(0, 40);
      const Exchange done = exchange(port(), "GET " + path + " HTTP/1.1\r\n" + HOST + range + "Connection: close\r\n\r\n");
      const auto got = replies(done.received);
      ASSERT_EQ(got.size(), 1U) << name;
      EXPECT_EQ(got[0].status, whole[0].status) << name;
      EXPECT_EQ(got[0].head.find("Content-Range"), std::string::npos) << name;
      EXPECT_EQ(got[0].body.size(), whole[0].body.size()) << name;
      EXPECT_TRUE(got[0].body == whole[0].body) << name;
    }
  }
}

TEST_F(HttpHead, ManyTinyHeaderFieldsAreRefusedWithoutBeingKept) {
  // 3.3 million fields of five bytes: within the body limit, and each one a map node to a
  // server that keeps them all.
  std::string request = "GET /api/modbus/state HTTP/1.1\r\n" + HOST;
  request.reserve(17 * 1024 * 1024);
  for (int i = 0; i < 3'300'000; ++i) request += "a:b\r\n";
  request += "\r\n";
  // The peak says what the server held while it read; what stays resident says what it kept
  // (the peak alone says nothing when an earlier test in this process set a higher one).
  const long peak_before = testing::process_status("VmHWM");
  const long resident_before = testing::process_status("VmRSS");
  const Exchange done = exchange(port(), request);
  const long peak_grown_kb = testing::process_status("VmHWM") - peak_before;
  const long resident_grown_kb = testing::process_status("VmRSS") - resident_before;
  expect_refused(done, "HTTP/1.1 431 Request Header Fields Too Large",
                 envelope("The request has more than 100 header fields."), "3.3 million fields");
  EXPECT_LT(peak_grown_kb, 64 * 1024) << "the server held what it refused";
  EXPECT_LT(resident_grown_kb, 64 * 1024) << "the server kept what it refused";
}

TEST_F(HttpHead, OversizedHeadsAreRefused) {
  const auto fields = [](int count, std::size_t value_size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    return text;
  };
  struct Case {
    std::string_view name;
    std::string request;
    std::string status;
    std::string body;  // the refusal's, or empty for a reply of the route
  };
  // A request of crc_request() has four fields of its own.
  const Case cases[] = {
      {"100 fields", crc_request(fields(96, 4)), "HTTP/1.1 200 OK", ""},
      {"101 fields", crc_request(fields(97, 4)), "HTTP/1.1 431 Request Header Fields Too Large",
       envelope("The request has more than 100 header fields.")},
      {"a head just under 64 KB", crc_request(fields(16, 4000)), "HTTP/1.1 200 OK", ""},
      {"a head over 64 KB", crc_request(fields(17, 4000)), "HTTP/1.1 431 Request Header Fields Too Large",
       envelope("The request's header fields come to more than 64 KB.")},
      {"a field line of 8 KB", crc_request("X-Long: " + std::string(8192 - 10, 'v') + "\r\n"), "HTTP/1.1 200 OK", ""},
      {"a field line over 8 KB", crc_request("X-Long: " + std::string(8192 - 9, 'v') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", envelope("A header line is longer than 8 KB.")},
      {"a request line over 8 KB", "GET /api/modbus/state?pad=" + std::string(9000, 'p') + " HTTP/1.1\r\n" + HOST + "\r\n",
       "HTTP/1.1 414 URI Too Long", envelope("The request's address is longer than 8 KB.")},
  };
  for (const Case& c : cases) {
    const Exchange done = exchange(port(), c.request + STATE);
    if (!c.body.empty()) {
      expect_refused(done, c.status, c.body, c.name);
      continue;
    }
    const auto got = replies(done.received);
    ASSERT_EQ(got.size(), 1U) << c.name;
    EXPECT_EQ(got[0].status, c.status) << c.name << ": " << got[0].body;
  }
}

TEST_F(HttpHead, AmbiguousBodyFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    std::string_view name;
    std::string fields;  // between the Host line and the end of the head
    std::string body;
    std::string error;
    std::string hint;
  };
  const std::string chunked_body = "10\r\n" + CRC_BODY + "\r\n0\r\n\r\n";  // one chunk of 16 bytes
  const std::string both = "The request gives both a Content-Length and a Transfer-Encoding.";
  const std::string both_hint = "Send one of them: the body's length, or chunks.";
  const Case cases[] = {
      {"length, then chunked", "Content-Length: 16\r\nTransfer-Encoding: chunked\r\n", chunked_body, both, both_hint},
      {"chunked, then length", "Transfer-Encoding: chunked\r\nContent-Length: 16\r\n", chunked_body, both, both_hint},
      {"two lengths", "Content-Length: 16\r\nContent-Length: 5\r\n", CRC_BODY, "The request gives two different Content-Lengths.", ""},
      {"space before the colon", "Content-Length : 16\r\n", CRC_BODY, "A header name is followed by a space before its colon.", ""},
      {"tab before the colon", "Transfer-Encoding\t: chunked\r\n", chunked_body,
       "A header name is followed by a space before its colon.", ""},
      {"space before another name's colon", "X-Anything : 1\r\nContent-Length: 16\r\n", CRC_BODY,
       "A header name is followed by a space before its colon.", ""},
      {"a folded line", "Content-Length: 16\r\n X-Folded: 1\r\n", CRC_BODY,
       "A header name holds a character that names may not hold.", ""},
      {"a line without a colon", "Content-Length: 16\r\nGarbage\r\n", CRC_BODY, "A header line has no colon.", ""},
      {"a line ending in LF alone", "Content-Length: 16\nX: 1\r\n", CRC_BODY, "A line of the request head does not end with CR LF.", ""},
      {"a length with a sign", "Content-Length: +16\r\n", CRC_BODY, "The request's Content-Length is not a whole number.", ""},
      {"a length given as a list", "Content-Length: 16, 16\r\n", CRC_BODY, "The request's Content-Length is not a whole number.", ""},
      {"a percent-encoded length", "Content-Length: %31%36\r\n", CRC_BODY, "The request's Content-Length is not a whole number.", ""},
      {"another transfer coding", "Transfer-Encoding: gzip, chunked\r\n", chunked_body,
       "The only Transfer-Encoding this engine reads is chunked.", ""},
  };
  for (const Case& c : cases) {
    // A second request follows in the same write: a server that took the first one's body
    // differently would answer it.
    const std::string request = "POST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\n" + c.fields +
                                "\r\n" + c.body + STATE;
    expect_refused(exchange(port(), request), "HTTP/1.1 400 Bad Request", envelope(c.error, c.hint), c.name);
  }

  const Case accepted[] = {
      {"the same length twice", "Content-Length: 16\r\nContent-Length: 16\r\n", CRC_BODY, "", ""},
      {"names in any case", "content-LENGTH: 16\r\n", CRC_BODY, "", ""},
      {"chunked in capitals", "Transfer-Encoding: Chunked\r\n", chunked_body, "", ""},
      {"blanks around values", "Content-Length: \t16 \r\n", CRC_BODY, "", ""},
  };
  for (const Case& c : accepted) {
    const std::string request = "\r\nPOST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\n" + c.fields +
                                "Connection: close\r\n\r\n" + c.body;
    const auto got = replies(exchange(port(), request).received);
    ASSERT_EQ(got.size(), 1U) << c.name;
    EXPECT_EQ(got[0].status, "HTTP/1.1 200 OK") << c.name << ": " << got[0].body;
    EXPECT_NE(got[0].body.find(R"("frame":"01 03)"), std::string::npos) << c.name << ": " << got[0].body;
  }
}

// Sends `text` a byte at a time, each in a segment of its own.
void trickle(int fd, std::string_view text, std::chrono::microseconds gap) {
  for (char c : text) {
    send_text(fd, std::string_view(&c, 1));
    std::this_thread::sleep_for(gap);
  }
}

int connect_without_delay(int port) {
  const int fd = testing::connect_loopback(port);
  const int yes = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

TEST_F(HttpHead, RequestsTrickledInAreServed) {
  // Two requests on one connection, sent a byte at a time: the first with a small body, the
  // second closing the connection.
  const int fd = connect_without_delay(port());
  ASSERT_GE(fd, 0);
  std::string seen;
  std::thread reader([&] { read_until_closed(fd, seen); });
  const std::string first = "POST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n" + CRC_BODY;
  trickle(fd, first + STATE, 300us);
  reader.join();
  close(fd);
  const auto got = replies(seen);
  ASSERT_EQ(got.size(), 2U) << seen;
  EXPECT_NE(got[0].body.find(R"("frame":"01 03)"), std::string::npos) << got[0].body;
  EXPECT_EQ(got[1].status, "HTTP/1.1 200 OK");
  EXPECT_NE(got[1].body.find(R"("polling":)"), std::string::npos) << got[1].body;
}

TEST_F(HttpHead, AHeadThatNeverEndsIsClosed) {
  // A byte every 200 ms keeps the gap between bytes short; the request's time limit from its
  // first byte (10 s) still ends it.
  const int fd = connect_without_delay(port());
  ASSERT_GE(fd, 0);
  send_text(fd, "GET /api/modbus/state HTTP/1.1\r\n" + HOST + "X-Slow: ");
  std::string seen;
  std::atomic<bool> closed{false};
  std::thread reader([&] { closed = read_until_closed(fd, seen, 40s); });
  const auto start = Clock::now();
  while (!closed && Clock::now() - start < 40s) {
    send(fd, "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);  // the client's pace
  }
  reader.join();
  close(fd);
  EXPECT_TRUE(closed) << "still open after 40 s";
}

// Clients that keep the engine waiting: connections that send one byte and stop, and clients
// that trickle requests in a few bytes at a time (after the first `at_once` bytes, sent in one
// go), connecting again whenever the engine closes. Runs on a thread of its own until destroyed.
class SlowClients {
 public:
  SlowClients(int port, int one_byte, int trickling, std::string request, std::size_t at_once = 0)
      : request_(std::move(request)), at_once_(at_once) {
    for (int i = 0; i < one_byte; ++i) {
      const int fd = testing::connect_loopback(port);
      if (fd >= 0) send_text(fd, "G");
      stalled_.push_back(fd);
      // Beyond its short listen backlog the kernel would retry a connect only a second later.
      std::this_thread::sleep_for(1ms);
    }
    thread_ = std::thread([this, port, trickling] { run(port, trickling); });
    // Under way: every trickling client has sent a few pieces.
    testing::eventually([this] { return rounds_ >= 3; });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (int fd : stalled_) close(fd);
  }

 private:
  struct Trickler {
    int fd = -1;
    std::size_t sent = 0;
  };
  void run(int port, int count) {
    std::vector<Trickler> tricklers(static_cast<std::size_t>(count));
    while (!stop_) {
      for (Trickler& t : tricklers) {
        if (t.fd < 0 || t.sent >= request_.size()) {
          if (t.fd >= 0) close(t.fd);
          t = {connect_without_delay(port), 0};
        }
        const std::size_t n = std::min<std::size_t>(t.sent == 0 ? std::max<std::size_t>(at_once_, 3) : 3, request_.size() - t.sent);
        if (send(t.fd, request_.data() + t.sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
          close(t.fd);
          t.fd = -1;
          continue;
        }
        t.sent += n;
      }
      ++rounds_;
      std::this_thread::sleep_for(50ms);  // the clients' pace
    }
    for (Trickler& t : tricklers) {
      if (t.fd >= 0) close(t.fd);
    }
  }

  const std::string request_;
  const std::size_t at_once_;
  std::vector<int> stalled_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST_F(HttpHead, SlowClientsDoNotDelayOtherRequests) {
  const std::string slow_request = "GET /api/modbus/state HTTP/1.1\r\n" + HOST + "X-Pad: " + std::string(300, 'p') + "\r\n\r\n";
  SlowClients slow(port(), 100, 16, slow_request);
  // Answered in well under 100 ms on an idle machine (bench/http_bench.cpp measures it); a
  // worker held per slow client would keep each of these waiting for seconds.
  for (int i = 0; i < 20; ++i) EXPECT_LT(timed_state(), 2s) << "request " << i;
}

TEST_F(HttpHead, BodiesTrickledInTakeAtMostHalfTheWorkers) {
  // Small bodies are read before a worker takes the request; large ones on at most 4 workers.
  const std::string small = "POST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n" +
                            std::string(1000, ' ');
  const std::string large = "POST /api/modbus/crc HTTP/1.1\r\n" + HOST + "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" +
                            std::string(1000000, ' ');
  {
    // Each sends its whole head at once, then its body a few bytes at a time.
    SlowClients slow_small(port(), 0, 12, small, small.find("\r\n\r\n") + 4);
    SlowClients slow_large(port(), 0, 12, large, large.find("\r\n\r\n") + 4);
    for (int i = 0; i < 20; ++i) EXPECT_LT(timed_state(), 2s) << "request " << i;
  }
  ASSERT_TRUE(testing::eventually([&] { return server().idle_connections() == 0; })) << "the slow clients are gone";

  // A large body waits for a worker while others hold them all, and is served once one is free.
  std::vector<int> holding;
  for (int i = 0; i < api::BODY_WORKERS; ++i) {
    holding.push_back(connect_without_delay(port()));
    send_text(holding.back(), large.substr(0, large.find("\r\n\r\n") + 5));
  }
  const std::string pad(100 * 1024, ' ');
  const std::string waiting = crc_request("", R"({"pad": ")" + pad + R"(", "hex": "01 03"})");
  const int fd = testing::connect_loopback(port());
  std::string seen;
  std::thread reader([&] { read_until_closed(fd, seen); });
  send_text(fd, waiting);
  EXPECT_TRUE(testing::eventually([&] { return server().idle_connections() == 1; })) << "one request waits for a worker";
  for (int held : holding) close(held);
  reader.join();
  close(fd);
  const auto got = replies(seen);
  ASSERT_EQ(got.size(), 1U) << seen.substr(0, 300);
  EXPECT_EQ(got[0].status, "HTTP/1.1 200 OK");
  EXPECT_NE(got[0].body.find(R"("frame":"01 03)"), std::string::npos) << got[0].body;
}

TEST_F(HttpHead, PartialRequestsFromOneAddressAreBounded) {
  // Requests begun and kept arriving a byte at a time, never whole: each is taken in by the
  // server before the next connects.
  std::vector<int> partial;
  std::mutex mutex;  // guards partial between the test and the keeper
  const auto begin_one = [&] {
    const int fd = testing::connect_loopback(port());
    send_text(fd, "GET / HTTP/1.1\r\nX-Slow: ");
    std::lock_guard lock(mutex);
    partial.push_back(fd);
  };
  std::atomic<bool> done{false};
  std::thread keeper([&] {
    while (!done) {
      {
        std::lock_guard lock(mutex);
        for (int fd : partial) send(fd, "x", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(200ms);  // the clients' pace, well within the byte wait
    }
  });
  bool taken_in = true;
  for (std::size_t i = 0; i < api::MAX_PARTIAL_PER_PEER && taken_in; ++i) {
    begin_one();
    taken_in = testing::eventually([&] { return server().idle_connections() == i + 1; });
    EXPECT_TRUE(taken_in) << "connection " << i << " waits without a worker";
  }
  // Each one more closes the one that began first, at once: kept arriving, none of them
  // would end before the request's time limit, long after these waits.
  for (std::size_t i = 0; i < 8 && taken_in; ++i) {
    begin_one();
    std::string rest;
    int oldest = -1;
    {
      std::lock_guard lock(mutex);
      oldest = partial[i];
    }
    EXPECT_TRUE(read_until_closed(oldest, rest, 5s)) << i;
    EXPECT_EQ(rest, "") << i;
  }
  done = true;
  keeper.join();
  for (std::size_t i = 8; i < partial.size(); ++i) {
    pollfd open{partial[i], POLLIN, 0};
    EXPECT_EQ(poll(&open, 1, 0), 0) << "connection " << i << " is still waiting";
  }
  EXPECT_EQ(server().idle_connections(), api::MAX_PARTIAL_PER_PEER);
  for (int fd : partial) close(fd);
}

// --- The HeadReader on its own ---

struct Read {
  HeadReader::Progress progress;
  std::string buffer;
  HeadReader reader;
};

Read read_whole(std::string text) {
  Read read{HeadReader::Progress::Incomplete, std::move(text), {}};
  read.progress = read.reader.read(read.buffer);
  return read;
}

// Fed `step` bytes at a time, as a connection may bring them.
Read read_in_steps(std::string_view text, std::size_t step) {
  Read read{HeadReader::Progress::Incomplete, "", {}};
  for (std::size_t at = 0; at < text.size() && read.progress == HeadReader::Progress::Incomplete; at += step) {
    read.buffer += text.substr(at, step);
    read.progress = read.reader.read(read.buffer);
  }
  return read;
}

TEST(RequestHead, ReadsTheSameHoweverTheBytesCome) {
  struct Case {
    std::string_view name;
    std::string text;
    HeadReader::Progress progress;
    std::string edited_head;  // when whole
    int status;               // when refused
  };
  using P = HeadReader::Progress;
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", P::Whole, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"empty lines first, ranges inside",
       "\r\n\r\nGET / HTTP/1.1\r\nRange: bytes=0-\r\nHost: a\r\nrange:x\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\n", P::Whole,
       "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"unfinished", "GET / HTTP/1.1\r\nHost: a\r\n", P::Incomplete, "", 0},
      {"no end of line yet", "GET / HTTP/1.1\r\nHo", P::Incomplete, "", 0},
      {"encoded body", "POST / HTTP/1.1\r\nContent-Encoding: x\r\n", P::Refused, "", 415},
      {"both framings", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", P::Refused, "", 400},
      {"endless field line", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x'), P::Refused, "", 431},
      {"endless request line", "GET /" + std::string(9000, 'x'), P::Refused, "", 414},
      {"endless empty lines", [] {
         std::string text;
         for (int i = 0; i < 40000; ++i) text += "\r\n";
         return text;
       }(),
       P::Refused, "", 431},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.text.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      const Read read = step == c.text.size() ? read_whole(c.text) : read_in_steps(c.text, step);
      const std::string name = std::string(c.name) + ", " + std::to_string(step) + " bytes at a time";
      ASSERT_EQ(read.progress, c.progress) << name;
      if (c.progress == P::Whole) {
        EXPECT_EQ(read.buffer.substr(0, read.reader.head_size()), c.edited_head) << name;
      }
      if (c.progress == P::Refused) {
        EXPECT_EQ(read.reader.refusal().status, c.status) << name;
      }
    }
  }
}

TEST(RequestHead, TellsHowTheBodyIsFramed) {
  using K = api::BodyFraming::Kind;
  struct Case {
    std::string_view name;
    std::string fields;
    K kind;
    std::uint64_t length;
    bool expects_continue;
  };
  const Case cases[] = {
      {"none", "", K::None, 0, false},
      {"length", "Content-Length: 42\r\n", K::Length, 42, false},
      {"length past 64 bits", "Content-Length: 99999999999999999999999\r\n", K::Length, UINT64_MAX, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", K::Chunked, 0, false},
      {"asking to continue", "Content-Length: 5\r\nExpect: 100-continue\r\n", K::Length, 5, true},
  };
  for (const Case& c : cases) {
    const Read read = read_whole("POST / HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_EQ(read.progress, HeadReader::Progress::Whole) << c.name;
    EXPECT_EQ(read.reader.body().kind, c.kind) << c.name;
    EXPECT_EQ(read.reader.body().length, c.length) << c.name;
    EXPECT_EQ(read.reader.body().expects_continue, c.expects_continue) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
