#include "route_target.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/connections.hpp"
#include "api/conventions.hpp"
#include "plant/plant.hpp"
#include "session.hpp"
#include "simulator.hpp"
#include "store.hpp"

namespace tolvane::fuzz {

namespace {

namespace fs = std::filesystem;

struct Route {
  const char* method;
  const char* path;  // under /api/modbus; "" for the page files, whose path is fuzzed too
};

// Every route the engine serves, in the order the server registers them.
constexpr std::array<Route, 55> ROUTES{{
    {"POST", "/crc"},          {"POST", "/decode"},       {"GET", "/ports"},          {"POST", "/connect"},
    {"POST", "/disconnect"},   {"POST", "/timing"},       {"GET", "/state"},          {"POST", "/quit"},
    {"POST", "/read"},         {"POST", "/write"},        {"POST", "/identify"},      {"POST", "/raw"},
    {"PUT", "/blocks"},        {"POST", "/polling"},      {"POST", "/blocks/*/read"}, {"POST", "/record/start"},
    {"POST", "/record/stop"},  {"POST", "/record/reveal"}, {"GET", "/workspace"},     {"PUT", "/workspace"},
    {"POST", "/workspace"},    {"POST", "/file/save"},    {"POST", "/file/open"},     {"POST", "/scan"},
    {"POST", "/scan/stop"},    {"POST", "/scan/clear"},   {"POST", "/log/clear"},     {"POST", "/log/pause"},
    {"GET", "/log/export"},    {"POST", "/stats/reset"},  {"GET", "/sim/state"},      {"POST", "/sim/start"},
    {"POST", "/sim/stop"},     {"POST", "/sim/faults"},   {"GET", "/sim/data"},       {"POST", "/sim/write"},
    {"POST", "/sim/clear"},    {"POST", "/sim/log/clear"},
    {"GET", "/sim/plant"},     {"PUT", "/sim/plant"},     {"POST", "/sim/plant/start"}, {"POST", "/sim/plant/stop"},
    {"GET", "/sim/plant/state"}, {"POST", "/sim/plant/server"}, {"DELETE", "/sim/plant/server"},
    {"POST", "/sim/plant/device"}, {"DELETE", "/sim/plant/device"}, {"POST", "/sim/plant/write"},
    {"GET", "/sim/plant/data"}, {"GET", "/sim/plant/table"}, {"PUT", "/sim/plant/table"},
    {"POST", "/sim/plant/generators/restart"}, {"POST", "/sim/plant/preview"},
    {"GET", ""},               {"POST", "/no/such/route"},
}};

void fail(const char* what, const std::string& request, const std::string& reply) {
  std::fprintf(stderr, "route target: %s\n--- request\n%s\n--- reply\n%s\n", what, request.c_str(), reply.c_str());
  std::abort();
}

// Takes the input apart: a byte, or a length byte and that many bytes, or whatever is left.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string counted() {
    const std::size_t n = std::min<std::size_t>(byte(), size_ - at_);
    std::string text(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return text;
  }
  std::string rest() {
    std::string text(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Any bytes as they may stand in a request line: "=", "&" and "/" stay as they are, so the
// fuzzer shapes the structure; everything else outside letters and digits is percent-encoded.
std::string url_encoded(std::string_view text, bool keep_structure) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '.' || c == '-' || c == '_' || (keep_structure && (c == '=' || c == '&' || c == '/'))) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("route target: no free port");
    std::exit(1);
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The engine as every input finds it, and what puts it back.
class Engine {
 public:
  Engine() {
    // Recordings and the workspace go to a folder of the run's own; no file manager opens.
    char folder[] = "/tmp/tolvane-route-fuzz-XXXXXX";
    if (!mkdtemp(folder) || !store::use_data_dir(folder)) {
      std::fprintf(stderr, "route target: could not set the data folder\n");
      std::exit(1);
    }
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    server_ = api::create_app(fs::path(TOLVANE_SOURCE_DIR) / "web");
    engine_ = dynamic_cast<api::EngineServer*>(server_.get());
    // The demo devices listen at 9600 baud (at any other rate the line is silent); a short
    // time-out keeps a transaction to an absent slave short, and covers a present one's reply.
    line_ = {{"mode", "demo"}, {"baud", 9600}, {"timeoutMs", 60}};
    line_settings_ = normalize(line_).as_json();
    sim_ = {{"mode", "tcp"}, {"listen", "127.0.0.1"}, {"tcpPort", free_loopback_port()}, {"unit", 1}, {"size", 1000}};
    faults_ = SimFaults().as_json();
    blocks_ = {{"a", 1, 3, 0, 10, 0.1, true}, {"b", 9, 3, 0, 1, 0.1, true}, {"c", 2, 1, 0, 16, 0.1, false}};
    plant_ = plant::plant().config();
    restore();
    sim_settings_ = simulator().state(0)["settings"];
  }

  std::string answer(const std::string& request) { return engine_->answer(request); }

  void restore() {
    Session& s = session();
    s.scanner().stop();
    s.scanner().join();
    s.poller().stop();
    s.poller().set_blocks(blocks_);
    s.recorder().stop();
    s.log().set_paused(false);
    const Json connection = s.connection();
    if (connection["status"] != "connected" || connection["settings"] != line_settings_) s.connect(line_);
    // Servers or devices an input added go; the simulator is then started again below.
    if (plant::plant().ids().size() != 1 || simulator().devices_state().size() != 1) plant::plant().replace(plant_);
    simulator().set_faults(faults_);
    const Json sim = simulator().state(INT64_MAX);
    if (sim["status"] != "running" || sim["settings"] != sim_settings_) simulator().start(sim_);
    api::set_hooks({});
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  api::EngineServer* engine_ = nullptr;
  Json line_;
  Json line_settings_;
  Json sim_;
  Json sim_settings_;
  Json faults_;
  std::vector<Block> blocks_;
  plant::PlantConfig plant_;  // the plant as the engine began: one server, one device
};

}  // namespace

bool enter_sandbox() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Nothing mounted from here on may reach the rest of the system.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // A new network namespace has only the loopback interface, and that one down.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  if (!up) return false;
  // A /dev with the four harmless devices and no terminal, serial port or disk.
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "size=64k,mode=755") != 0) return false;
  struct Node {
    const char* path;
    unsigned minor;
  };
  for (const Node node : {Node{"/dev/null", 3}, Node{"/dev/zero", 5}, Node{"/dev/random", 8}, Node{"/dev/urandom", 9}}) {
    if (mknod(node.path, S_IFCHR | 0666, makedev(1, node.minor)) != 0) return false;
  }
  return true;
}

void route_target(const std::uint8_t* data, std::size_t size) {
  static Engine* const engine = new Engine();  // never destroyed: its threads run to the end
  Reader input(data, size);
  const Route& route = ROUTES[input.byte() % ROUTES.size()];
  std::string path = route.path;
  if (path.empty()) {
    path = "/" + url_encoded(input.counted(), true);  // a page file
  } else {
    if (const auto star = path.find('*'); star != std::string::npos) {
      path.replace(star, 1, url_encoded(input.counted(), false));
    }
    path = std::string(api::PREFIX) + path;
  }
  const std::string query = url_encoded(input.counted(), true);
  const std::uint8_t type = input.byte();
  const std::string body = input.rest();

  std::string request = std::string(route.method) + " " + path + (query.empty() ? "" : "?" + query) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (type % 4 != 3) request += "Content-Type: application/json\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string reply = engine->answer(request);

  if (!reply.starts_with("HTTP/1.1 ")) fail("no reply", request, reply);
  const int status = std::atoi(reply.c_str() + 9);
  if (status == 500) fail("a route failed on its input", request, reply);
  const auto headers_end = reply.find("\r\n\r\n");
  if (headers_end == std::string::npos) fail("a reply without a header end", request, reply);
  const std::string_view headers(reply.data(), headers_end);
  if (headers.find("Content-Type: application/json") != std::string_view::npos) {
    if (Json::parse(reply.substr(headers_end + 4), nullptr, false).is_discarded()) {
      fail("a JSON reply that is not JSON", request, reply);
    }
  }
  engine->restore();
}

}  // namespace tolvane::fuzz
