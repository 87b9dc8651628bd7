#include "api/connections.hpp"

#include "api/app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvane::api {

namespace {

using Clock = std::chrono::steady_clock;

// Headers, the request line and chunk framing come on top of the body.
constexpr std::size_t HEADER_ROOM = 64 * 1024;
// The longest wait for the next bytes of a request that has begun, and for the whole of it.
// A client that trickles a request in holds a worker no longer than this.
constexpr std::chrono::seconds BYTE_WAIT{2};
constexpr std::chrono::seconds REQUEST_WAIT{10};
// After refusing a request whose body is still coming, read on this long (and this much)
// before closing, so that the close does not reset the connection before the client has
// read the refusal.
constexpr std::chrono::milliseconds LINGER{100};
constexpr std::size_t LINGER_BYTES = 1024 * 1024;

struct RequestNotes {
  bool too_large = false;
  bool close = false;
};

// The worker serving a request is the only thread that touches its notes.
thread_local RequestNotes notes;

int remaining_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::max<std::int64_t>(left, 0));
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd waiting{fd, events, 0};
  int ready = 0;
  do {
    ready = poll(&waiting, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void describe_address(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// One connection as the library reads and writes it, with a budget of bytes and time for
// each request. Bytes read ahead (the start of a pipelined request) stay buffered across
// requests. Used by one worker at a time.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(int fd) : fd_(fd) {}

  void begin_request() {
    budget_ = MAX_BODY_BYTES + HEADER_ROOM;
    deadline_ = Clock::now() + REQUEST_WAIT;
  }
  bool has_buffered() const { return begin_ < end_; }

  bool is_readable() const override { return has_buffered() || wait_for(fd_, POLLIN, byte_wait_ms()); }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, static_cast<int>(std::chrono::milliseconds(BYTE_WAIT).count()));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) {
      notes.too_large = true;
      notes.close = true;
      return -1;
    }
    if (!has_buffered()) {
      // What was written so far must leave before waiting on the client (a "100 Continue").
      if (!flush()) return -1;
      const ssize_t got = receive();
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min({size, end_ - begin_, budget_});
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  // The library writes a reply's head and its body apart. Sent as they come, each would wake
  // the client on its own, which on loopback costs more than answering the request; so they
  // are gathered and leave together when the reply is done (flush()), or when they fill
  // OUT_LIMIT.
  ssize_t write(const char* ptr, size_t size) override {
    if (pending_.size() + size > OUT_LIMIT) {
      if (!flush()) return -1;
      if (size > OUT_LIMIT) return send_some(ptr, size);
    }
    pending_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what write() gathered; false when the client does not take it.
  bool flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t sent = send_some(pending_.data() + done, pending_.size() - done);
      if (sent <= 0) {
        pending_.clear();
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    pending_.clear();
    return true;
  }

  // The library asks for both addresses on every request; they do not change on a connection.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!addresses_known_) learn_addresses();
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!addresses_known_) learn_addresses();
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr std::size_t OUT_LIMIT = 64 * 1024;

  // Reads at once what is there; waits (within the request's limits) only when nothing is.
  ssize_t receive() {
    for (;;) {
      const ssize_t got = recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(fd_, POLLIN, byte_wait_ms())) return -1;
    }
  }

  ssize_t send_some(const char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t sent = send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!is_writable()) return -1;
    }
  }

  void learn_addresses() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      describe_address(address, remote_ip_, remote_port_);
    }
    address = {};
    length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      describe_address(address, local_ip_, local_port_);
    }
    addresses_known_ = true;
  }

  int byte_wait_ms() const {
    return std::min(static_cast<int>(std::chrono::milliseconds(BYTE_WAIT).count()), remaining_ms(deadline_));
  }

  const int fd_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t budget_ = 0;
  Clock::time_point deadline_{};
  std::string pending_;  // reply bytes not yet sent
  mutable bool addresses_known_ = false;
  mutable std::string remote_ip_;
  mutable std::string local_ip_;
  mutable int remote_port_ = 0;
  mutable int local_port_ = 0;
};

// A request held in memory, answered into memory: what answer() gives the library in place of
// a connection.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view request) : request_(request) {}

  bool is_readable() const override { return !request_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, request_.size());
    std::memcpy(ptr, request_.data(), n);
    request_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    reply.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string reply;

 private:
  std::string_view request_;
};

// Reads what is still coming for a short while, then closes: a close with unread bytes
// would reset the connection and could destroy the reply before the client read it.
void close_lingering(int fd) {
  shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + LINGER;
  char sink[4096];
  std::size_t drained = 0;
  while (drained < LINGER_BYTES && wait_for(fd, POLLIN, remaining_ms(until))) {
    const ssize_t got = recv(fd, sink, sizeof sink, 0);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  close(fd);
}

// Adjusts a request before the library reads its body and answers it.
// - Replies cross the loopback interface, where compressing them only costs time: at the
//   library's brotli setting the page's script took 0.4 s instead of 4 ms, and a /state 60 ms
//   instead of 1 ms. The library compresses whatever the client accepts, so the client is not
//   heard to accept anything.
// - A request that announces neither a length nor chunks has no body (curl -X POST sends
//   such a request); the library would read on until the connection closes and then fail it.
void prepare_request(httplib::Request& request) {
  request.headers.erase("Accept-Encoding");
  if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
    request.headers.emplace("Content-Length", "0");
  }
}

void close_now(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

}  // namespace

void close_after_reply() { notes.close = true; }

bool request_too_large() { return notes.too_large; }

IdleConnections::IdleConnections(std::function<void(int fd)> ready)
    : ready_(std::move(ready)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

IdleConnections::~IdleConnections() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  close_all();
  close(wake_fd_);
}

void IdleConnections::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

void IdleConnections::park(int fd) {
  int evicted = -1;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= MAX_IDLE_CONNECTIONS) {
      evicted = waiting_.front().fd;
      waiting_.pop_front();
    }
    waiting_.push_back({fd, Clock::now() + IDLE_LIMIT});
  }
  if (evicted >= 0) close_now(evicted);
  wake();
}

void IdleConnections::close_all() {
  std::deque<Waiting> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(waiting_);
  }
  for (const Waiting& w : all) close_now(w.fd);
}

std::size_t IdleConnections::size() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void IdleConnections::run() {
  pthread_setname_np(pthread_self(), "http-idle");
  std::vector<pollfd> polled;
  for (;;) {
    Clock::time_point soonest = Clock::now() + IDLE_LIMIT;
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const Waiting& w : waiting_) {
        polled.push_back({w.fd, POLLIN, 0});
        soonest = std::min(soonest, w.until);
      }
    }
    const int ready = poll(polled.data(), polled.size(), remaining_ms(soonest) + 1);
    if (ready < 0 && errno != EINTR) continue;
    if (polled[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
    }

    // Take out what has bytes (or hung up) and what waited too long; then act on them
    // without the lock, since handing on may block on the worker queue's lock.
    std::vector<int> readable;
    std::vector<int> expired;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      std::erase_if(waiting_, [&](const Waiting& w) {
        const auto found = std::find_if(polled.begin() + 1, polled.end(), [&](const pollfd& p) { return p.fd == w.fd; });
        if (found != polled.end() && found->revents != 0) {
          readable.push_back(w.fd);
          return true;
        }
        if (w.until <= now) {
          expired.push_back(w.fd);
          return true;
        }
        return false;
      });
    }
    for (int fd : expired) close_now(fd);
    for (int fd : readable) ready_(fd);
  }
}

// The library's worker pool, known to the server while its listen() runs so that parked
// connections can be handed back to it.
class EngineServer::WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(EngineServer& server) : server_(server), pool_(WORKER_THREADS) {
    std::lock_guard lock(server_.pool_mutex_);
    server_.pool_ = this;
  }
  void enqueue(std::function<void()> fn) override {
    ++server_.queued_;
    pool_.enqueue([this, fn = std::move(fn)] {
      --server_.queued_;
      fn();
    });
  }
  void shutdown() override {
    {
      std::lock_guard lock(server_.pool_mutex_);
      server_.pool_ = nullptr;
    }
    pool_.shutdown();
    server_.idle_.close_all();
  }

 private:
  EngineServer& server_;
  httplib::ThreadPool pool_;
};

EngineServer::EngineServer() : idle_([this](int fd) { dispatch(fd); }) {
  new_task_queue = [this] { return new WorkerPool(*this); };
}

EngineServer::~EngineServer() = default;

void EngineServer::dispatch(int fd) {
  std::lock_guard lock(pool_mutex_);
  if (!pool_) {
    close_now(fd);
    return;
  }
  pool_->enqueue([this, fd] { serve(fd); });
}

bool EngineServer::process_and_close_socket(socket_t sock) {
  serve(sock);
  return true;
}

std::string EngineServer::answer(std::string_view request) {
  MemoryStream stream(request);
  notes = {};
  bool connection_closed = false;
  process_request(stream, true, connection_closed, prepare_request);
  return std::move(stream.reply);
}

void EngineServer::serve(int fd) {
  RequestStream stream(fd);
  bool answered = false;
  for (;;) {
    const int next_wait = answered && queued_ == 0 ? static_cast<int>(NEXT_REQUEST_WAIT.count()) : 0;
    if (!stream.has_buffered() && !wait_for(fd, POLLIN, next_wait)) {
      if (svr_sock_ == INVALID_SOCKET) break;  // the server is stopping
      idle_.park(fd);
      return;
    }
    notes = {};
    stream.begin_request();
    bool connection_closed = false;
    answered = process_request(stream, false, connection_closed, prepare_request);
    if (!stream.flush()) break;
    if (!answered || connection_closed || notes.close) {
      if (notes.close) {
        close_lingering(fd);
        return;
      }
      break;
    }
  }
  close_now(fd);
}

}  // namespace tolvane::api
