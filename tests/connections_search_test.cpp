// The connections search against devices on loopback: scripted devices that serve a few
// connections and refuse, reset, close or ignore the next; the engine's simulator evicting the
// idlest connection at its maxClients, over Modbus TCP and RTU over TCP; libmodbus serving many
// connections from a select() loop. Every search must leave no socket of its own open.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "connections_search.hpp"
#include "protocol/errors.hpp"
#include "protocol/framing.hpp"
#include "scanner.hpp"
#include "server/tcp_server.hpp"
#include "session.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/line_peers.hpp"
#include "util/text.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The sockets this process has open.
long open_sockets() {
  long count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:") ? 1 : 0;
  }
  return count;
}

// The job once it has ended; fails the test when it runs past `limit`.
Json finished(Scanner& scanner, std::chrono::seconds limit = 120s) {
  Json job;
  const bool ended = eventually([&] {
    job = scanner.status();
    return !job.is_null() && !job["running"].get<bool>();
  }, limit);
  if (!ended) {
    ADD_FAILURE() << "the search did not end within " << limit.count() << " s";
    scanner.stop();
    scanner.join();
    job = scanner.status();
  }
  return job;
}

// A Modbus TCP device on loopback, one thread with a poll() loop, that serves `limit`
// connections at once (each read answered with the value 7) and does `next` to any after them.
class LimitDevice {
 public:
  enum class Next {
    stop_listening,  // the listener is closed once `limit` are in: the next connect is refused
    reset,           // accepted and reset at once
    close,           // accepted, its request read, then closed in order
    ignore,          // never accepted: the system completes the connect, nobody answers
    // accepted and served; the client heard from least recently is closed to make room, but
    // only just before the third reply after the newcomer came, so that the newcomer and
    // the next request are answered while the one to go is still open
    evict_late,
  };

  LimitDevice(int limit, Next next) : limit_(limit), next_(next) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe(wake_) != 0) {
      throw std::runtime_error("could not listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LimitDevice() {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    for (const auto& [fd, pending] : clients_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  LimitDevice(const LimitDevice&) = delete;
  LimitDevice& operator=(const LimitDevice&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
      const bool taking = listener_ >= 0 && (next_ != Next::ignore || static_cast<int>(clients_.size()) < limit_);
      if (taking) watched.push_back({listener_, POLLIN, 0});
      for (const auto& [fd, pending] : clients_) watched.push_back({fd, POLLIN, 0});
      if (poll(watched.data(), watched.size(), -1) < 0) continue;
      if (watched[0].revents) return;
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (!watched[i].revents) continue;
        if (watched[i].fd == listener_) {
          take();
        } else {
          answer(watched[i].fd);
        }
      }
    }
  }

  void take() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (next_ == Next::evict_late && static_cast<int>(clients_.size()) >= limit_) {
      clients_[fd] = {};
      heard_[fd] = ++clock_;
      drops_due_.push_back(replies_ + 3);
      return;
    }
    if (static_cast<int>(clients_.size()) < limit_) {
      clients_[fd] = {};
      if (static_cast<int>(clients_.size()) == limit_ && next_ == Next::stop_listening) {
        ::close(listener_);
        listener_ = -1;
      }
      return;
    }
    if (next_ == Next::reset) {
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else if (next_ == Next::close) {
      // Read first: a socket closed with unread bytes sends a reset, not an end of stream.
      testing::receive_exactly(fd, 12, 5s);
    }
    ::close(fd);
  }

  // Closes the client other than `asking` that was heard from least recently.
  void drop_idlest(int asking) {
    int idlest = -1;
    for (const auto& [fd, when] : heard_) {
      if (fd != asking && (idlest < 0 || when < heard_[idlest])) idlest = fd;
    }
    if (idlest < 0) return;
    ::close(idlest);
    clients_.erase(idlest);
    heard_.erase(idlest);
  }

  void answer(int fd) {
    const Bytes got = testing::receive_some(fd, 512, 0ms);
    if (got.empty()) {
      ::close(fd);
      clients_.erase(fd);
      heard_.erase(fd);
      return;
    }
    heard_[fd] = ++clock_;
    Bytes& pending = clients_[fd];
    pending.insert(pending.end(), got.begin(), got.end());
    while (pending.size() >= 12) {
      while (!drops_due_.empty() && replies_ + 1 >= drops_due_.front()) {
        drops_due_.erase(drops_due_.begin());
        drop_idlest(fd);
      }
      ++replies_;
      // Read one holding register: the header's id and unit, function 3, one register of 7.
      Bytes reply(pending.begin(), pending.begin() + 4);
      put_be16(reply, 5);
      reply.insert(reply.end(), {pending[6], 3, 2, 0, 7});
      testing::send_all(fd, reply);
      pending.erase(pending.begin(), pending.begin() + 12);
    }
  }

  const int limit_;
  const Next next_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  // Used by the serving thread only, then by the destructor.
  std::map<int, Bytes> clients_;
  std::map<int, std::uint64_t> heard_;  // when each client last sent a request
  std::uint64_t clock_ = 0;
  std::uint64_t replies_ = 0;
  std::vector<std::uint64_t> drops_due_;  // the reply numbers before which one is dropped
  std::thread thread_;
};

ConnectionsTarget loopback(int port, int max, const std::string& framing = "tcp") {
  ConnectionsTarget target;
  target.host = "127.0.0.1";
  target.port = port;
  target.framing = framing;
  target.max = max;
  // Long enough that a served connection on a loaded machine is never taken for a silent one;
  // only the row whose device ignores a connection waits it out, once.
  target.timeout = 3.0;
  return target;
}

TEST(ConnectionsSearch, WhatADeviceDoesWithTheConnectionBeyondItsLimit) {
  struct Case {
    std::string_view name;
    LimitDevice::Next next;
    std::string beyond;
    std::string summary;
  };
  const Case cases[] = {
      {"stops listening", LimitDevice::Next::stop_listening, "refused",
       "Accepted 3 connections; the 4th was refused. The first 3 still work."},
      {"resets the next", LimitDevice::Next::reset, "refused",
       "Accepted 3 connections; the 4th was refused: reset before any reply. The first 3 still work."},
      {"closes the next", LimitDevice::Next::close, "closed",
       "Accepted 3 connections; the 4th was closed by the device without a reply. The first 3 still work."},
      {"ignores the next", LimitDevice::Next::ignore, "refused",
       "Accepted 3 connections; the 4th was refused: connected, but no reply within 3000 ms. The first 3 still "
       "work."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = open_sockets();
    {
      LimitDevice device(3, c.next);
      std::vector<int> opened;
      std::vector<int> accepted_seen;
      ConnectionsHooks hooks;
      hooks.opening = [&](int k) { opened.push_back(k); };
      hooks.found = [&](const ConnectionsFound& found) { accepted_seen.push_back(found.accepted); };
      const ConnectionsFound found = search_connections(loopback(device.port(), 10), hooks);
      EXPECT_EQ(found.accepted, 3);
      const Json json = found.as_json();
      EXPECT_EQ(json["beyond"], c.beyond);
      EXPECT_EQ(json["oldStillWork"], true);
      EXPECT_EQ(json["summary"], c.summary);
      EXPECT_EQ(opened, (std::vector<int>{1, 2, 3, 4})) << "one at a time, and none after the first not served";
      EXPECT_EQ(accepted_seen, (std::vector<int>{1, 2, 3, 3, 3})) << "each accepted one told, then the end, then the check";
    }
    EXPECT_EQ(open_sockets(), before) << "no socket left open";
  }
}

// The simulator's TCP server with connection rules that refuse: beyond its limit, or in a
// window counted from its start, a newcomer is taken and reset at once.
TEST(ConnectionsSearch, TheSimulatorsServerRefusing) {
  struct Case {
    std::string_view name;
    std::string framing;
    ConnectionRules rules;
    int accepted;
    std::string summary;
  };
  const Case cases[] = {
      {"beyond three", "tcp", {3, BeyondMax::refuse, 0, 0, 0}, 3,
       "Accepted 3 connections; the 4th was refused: reset before any reply. The first 3 still work."},
      {"beyond two, RTU over TCP", "rtu", {2, BeyondMax::refuse, 0, 0, 0}, 2,
       "Accepted 2 connections; the 3rd was refused: reset before any reply. The first 2 still work."},
      {"in a window from the start", "tcp", {100, BeyondMax::evict, 0, 0, 600}, 0,
       "Accepted no connection; the 1st was refused: reset before any reply."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = open_sockets();
    {
      auto bus = std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{std::make_shared<Device>(1, "Meter", DeviceOptions{})});
      TcpServer server(bus, "127.0.0.1", 0, c.framing, {}, {}, c.rules);
      const ConnectionsFound found = search_connections(loopback(server.port(), 10, c.framing), {});
      const Json json = found.as_json();
      EXPECT_EQ(json["accepted"], c.accepted);
      EXPECT_EQ(json["beyond"], "refused");
      EXPECT_EQ(json["summary"], c.summary);
    }
    EXPECT_EQ(open_sockets(), before) << "no socket left open";
  }
}

// A device that drops the connection idle longest for a newcomer, but a moment late: the drop
// comes to light only with the connection after. The count is still what it serves at once.
TEST(ConnectionsSearch, ADropThatComesToLightLateStillCountsRight) {
  const long before = open_sockets();
  {
    LimitDevice device(3, LimitDevice::Next::evict_late);
    std::vector<int> opened;
    ConnectionsHooks hooks;
    hooks.opening = [&](int k) { opened.push_back(k); };
    const ConnectionsFound found = search_connections(loopback(device.port(), 10), hooks);
    EXPECT_EQ(opened, (std::vector<int>{1, 2, 3, 4, 5})) << "the 4th cost an older one, seen with the 5th";
    EXPECT_EQ(found.as_json(),
              Json({{"accepted", 3},
                    {"beyond", "evicted"},
                    {"oldStillWork", false},
                    {"summary",
                     "Accepted 3 connections; the 4th was answered, but an older one stopped working. 2 of the first 4 "
                     "still work."}}));
  }
  EXPECT_EQ(open_sockets(), before) << "no socket left open";
}

TEST(ConnectionsSearch, ADeviceThatTakesThemAllAndOneThatTakesNone) {
  const long before = open_sockets();
  {
    LimitDevice device(100, LimitDevice::Next::reset);
    const ConnectionsFound all = search_connections(loopback(device.port(), 12), {});
    EXPECT_EQ(all.as_json(), Json({{"accepted", 12},
                                   {"beyond", "none"},
                                   {"oldStillWork", true},
                                   {"summary", "Accepted 12 connections, all that were asked for. All 12 still work."}}));
  }
  const int nobody = testing::free_port();
  const ConnectionsFound none = search_connections(loopback(nobody, 5), {});
  EXPECT_EQ(none.as_json(), Json({{"accepted", 0},
                                  {"beyond", "refused"},
                                  {"oldStillWork", nullptr},
                                  {"summary", "Accepted no connection; the 1st was refused."}}));
  EXPECT_EQ(open_sockets(), before) << "no socket left open";
}

// A stop from a hook, at each point the search can be stopped, passes through and closes
// every connection opened so far.
TEST(ConnectionsSearch, AStopClosesEveryConnection) {
  struct Stop {};
  const long before = open_sockets();
  {
    LimitDevice device(100, LimitDevice::Next::reset);
    for (const bool while_checking : {false, true}) {
      SCOPED_TRACE(while_checking ? "while asking again" : "while opening");
      ConnectionsHooks hooks;
      hooks.opening = [&](int k) {
        if (!while_checking && k == 6) throw Stop();
      };
      hooks.checking = [&](int k) {
        if (k == 3) throw Stop();
      };
      long during = 0;
      hooks.found = [&](const ConnectionsFound&) { during = std::max(during, open_sockets()); };
      EXPECT_THROW(search_connections(loopback(device.port(), 8), hooks), Stop);
      EXPECT_GE(during, before + 5) << "the connections were open meanwhile";
    }
  }
  EXPECT_EQ(open_sockets(), before) << "no socket left open";
}

TEST(ConnectionsSearch, Sentences) {
  struct Case {
    std::string_view name;
    int accepted;
    Beyond beyond;
    int checked;
    std::optional<int> still_working;
    std::string reason;
    std::string summary;
  };
  const Case cases[] = {
      {"one, evicted, gone", 1, Beyond::evicted, 1, 0, "",
       "Accepted 1 connection; the 2nd was answered, but an older one stopped working. It no longer works."},
      {"some still work", 4, Beyond::evicted, 4, 3, "",
       "Accepted 4 connections; the 5th was answered, but an older one stopped working. 3 of the first 4 still work."},
      {"a drop that came to light one late", 4, Beyond::evicted, 5, 3, "",
       "Accepted 4 connections; the 5th was answered, but an older one stopped working. 3 of the first 5 still work."},
      {"none still work", 2, Beyond::silent, 2, 0, "",
       "Accepted 2 connections; the 3rd was refused: connected, but no reply within 250 ms. None of the first 2 still "
       "works."},
      {"the network refuses", 0, Beyond::connect_refused, 0, std::nullopt, "No route to host",
       "Accepted no connection; the 1st was refused (No route to host)."},
      {"connect times out", 10, Beyond::connect_silent, 10, 10, "",
       "Accepted 10 connections; the 11th was refused: no connection within 250 ms. The first 10 still work."},
      {"all, one gone", 1000, Beyond::none, 1000, 999, "", "Accepted 1000 connections, all that were asked for. 999 of the 1000 still work."},
      {"not known yet", 3, Beyond::unknown, 0, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    ConnectionsFound found;
    found.accepted = c.accepted;
    found.beyond = c.beyond;
    found.checked = c.checked;
    found.still_working = c.still_working;
    found.reason = c.reason;
    found.timeout = 0.25;
    EXPECT_EQ(found.summary(), c.summary) << c.name;
  }
  const std::pair<int, std::string> ordinals[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                                                  {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"},
                                                  {101, "101st"}, {112, "112th"}, {1001, "1001st"}};
  for (const auto& [n, text] : ordinals) EXPECT_EQ(ordinal(n), text);
}

// The engine's simulator, with its line open in a session, evicting the connection silent or
// idle longest once maxClients are connected: the session's own idle line goes first, then
// each newcomer costs the search one of its older connections.
TEST(ConnectionsSearch, TheSimulatorEvictsAtItsLimit) {
  struct Case {
    std::string_view name;
    std::string mode;
    int limit;
  };
  const Case cases[] = {
      {"one at a time", "tcp", 1},
      {"four", "tcp", 4},
      {"a hundred", "tcp", 100},
      {"four over RTU over TCP", "rtu-tcp", 4},
  };
  const int port = testing::free_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator().stop();
    simulator().start({{"mode", c.mode}, {"listen", "127.0.0.1"}, {"tcpPort", port}, {"unit", 1}, {"size", 10}});
    simulator().set_line(Json::object(), false, SimConnections{c.limit});
    const long before = open_sockets();
    {
      Session session;
      session.connect({{"mode", c.mode}, {"host", "127.0.0.1"}, {"tcpPort", port}, {"timeoutMs", 3000}});
      const Json started = session.scanner().start("connections", {{"max", c.limit + 5}});
      EXPECT_EQ(started["params"], Json({{"kind", "connections"}, {"max", c.limit + 5}, {"slave", 1}}));
      EXPECT_EQ(started["total"], c.limit + 5);
      const Json job = finished(session.scanner());
      EXPECT_EQ(job["error"], "");
      EXPECT_EQ(job["found"]["accepted"], c.limit);
      EXPECT_EQ(job["found"]["beyond"], "evicted");
      EXPECT_EQ(job["found"]["oldStillWork"], false) << "one of them was evicted";
      // The server closes the connection it drops on its event loop, a moment after it has
      // taken the newcomer: the drop may come to light with the connection after.
      EXPECT_GE(job["done"].get<int>(), c.limit + 1);
      EXPECT_LE(job["done"].get<int>(), c.limit + 2);
      EXPECT_TRUE(job["found"]["summary"].get<std::string>().starts_with(
          "Accepted " + counted(c.limit, "connection") + "; the " + ordinal(c.limit + 1) +
          " was answered, but an older one stopped working."))
          << job["found"]["summary"];
    }
    simulator().stop();
    EXPECT_TRUE(eventually([&] { return open_sockets() <= before; })) << "no socket left open";
  }
  simulator().set_line(Json::object(), false, SimConnections{});
}

// libmodbus serving every connection from one select() loop, as its own examples do: its limit
// is its listen backlog and what select() can watch. What is sure is checked; what it found is
// printed.
TEST(ConnectionsSearch, LibmodbusFromASelectLoop) {
  modbus_t* context = modbus_new_tcp("127.0.0.1", 0);
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 10, 0);
  const int listener = modbus_tcp_listen(context, 5);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  std::atomic<bool> stopping{false};
  std::thread server([&] {
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(listener, &watched);
    int highest = listener;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping) {
      fd_set ready = watched;
      timeval tick{0, 50000};  // to notice the end of the test
      if (select(highest + 1, &ready, nullptr, nullptr, &tick) <= 0) continue;
      for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listener) {
          const int client = accept(listener, nullptr, nullptr);
          if (client < 0 || client >= FD_SETSIZE) {
            if (client >= 0) close(client);
            continue;
          }
          FD_SET(client, &watched);
          highest = std::max(highest, client);
          continue;
        }
        modbus_set_socket(context, fd);
        const int got = modbus_receive(context, query);
        if (got > 0) {
          modbus_reply(context, query, got, mapping);
        } else if (got == -1) {
          close(fd);
          FD_CLR(fd, &watched);
        }
      }
    }
    for (int fd = 0; fd <= highest; ++fd) {
      if (FD_ISSET(fd, &watched) && fd != listener) close(fd);
    }
  });
  const long before = open_sockets();
  const ConnectionsFound found = search_connections(loopback(port, 50), {});
  const Json json = found.as_json();
  std::cout << "libmodbus: " << json.dump() << "\n";
  EXPECT_GE(found.accepted, 1);
  EXPECT_TRUE(std::set<std::string>({"refused", "closed", "evicted", "none"}).contains(json["beyond"].get<std::string>()));
  EXPECT_FALSE(json["oldStillWork"].is_null());
  EXPECT_TRUE(eventually([&] { return open_sockets() <= before; })) << "no socket left open, on either side";
  stopping = true;
  server.join();
  close(listener);
  modbus_free(context);
  modbus_mapping_free(mapping);
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// The search on a session: refused on a line that is not Modbus TCP; on its own thread, named
// as far as a thread's name goes; stopped by the user with what it had found.
TEST(ConnectionsSearch, OnASession) {
  Session session;
  session.connect({{"mode", "demo"}});
  try {
    session.scanner().start("connections", Json::object());
    ADD_FAILURE() << "started on the demo line";
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "The connections search needs a Modbus TCP line: open one first.");
  }
  EXPECT_TRUE(session.scanner().status().is_null());

  // The session's line is the peer's first connection and is let go at once; the search's
  // first is held until the test has looked at the threads, then closed in order (its request
  // read first: a socket closed with unread bytes sends a reset).
  std::promise<void> looked;
  std::shared_future<void> go(looked.get_future());
  int taken = 0;
  testing::LoopbackPeer peer([&](int fd) {
    if (++taken == 1) return;
    testing::receive_exactly(fd, 12, 60s);
    go.wait();
  });
  session.connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", peer.port()}, {"timeoutMs", 60000}});
  session.scanner().start("connections", {{"max", 3}});
  EXPECT_TRUE(eventually([] { return thread_names().contains("scan-connection"); }));
  looked.set_value();
  const Json job = finished(session.scanner());
  EXPECT_EQ(job["found"]["beyond"], "closed");
  EXPECT_EQ(job["found"]["summary"], "Accepted no connection; the 1st was closed by the device without a reply.");

  session.disconnect();
  const long before = open_sockets();
  {
    LimitDevice device(1000, LimitDevice::Next::reset);
    session.connect({{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", device.port()}, {"timeoutMs", 3000}});
    session.scanner().start("connections", {{"max", 1000}});
    EXPECT_TRUE(eventually([&] { return session.scanner().status()["found"]["accepted"].get<int>() >= 3; }));
    session.scanner().stop();
    const Json stopped = finished(session.scanner());
    EXPECT_TRUE(stopped["stopped"].get<bool>());
    const int accepted = stopped["found"]["accepted"];
    EXPECT_GE(accepted, 3);
    EXPECT_LT(accepted, 1000);
    EXPECT_TRUE(stopped["found"]["beyond"].is_null());
    EXPECT_EQ(stopped["found"]["summary"], "Accepted " + counted(accepted, "connection") + " before the search was stopped.");
    session.disconnect();
  }
  // The session lets go of its own line's descriptors from its threads, a moment after the
  // disconnect; the search's sockets are all closed before its job ends.
  EXPECT_TRUE(eventually([&] { return open_sockets() <= before; })) << "no socket left open";
}

}  // namespace
}  // namespace tolvane
