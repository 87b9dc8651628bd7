#include "api/connections.hpp"

#include "api/app.hpp"
#include "api/conventions.hpp"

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
#include <unordered_map>
#include <utility>

namespace tolvane::api {

namespace {

using Clock = std::chrono::steady_clock;

// Headers, the request line and chunk framing come on top of the body.
constexpr std::size_t HEADER_ROOM = MAX_HEAD_BYTES;
// What is read ahead of a worker for one request: its head and a small body. A request whose
// body is larger is read on by the worker that takes it.
constexpr std::size_t RECEIVE_LIMIT = MAX_HEAD_BYTES + SMALL_BODY_BYTES;
constexpr std::size_t READ_CHUNK = 16 * 1024;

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

// One connection as the library reads and writes it, with a budget of bytes and time for the
// request. Reads take what the connection already holds first (the request's head, perhaps
// its body, perhaps the start of the next request, which stays there). Used by one worker.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(Connection& connection) : c_(connection) {}

  void begin_request() {
    budget_ = MAX_BODY_BYTES + HEADER_ROOM;
    deadline_ = Clock::now() + REQUEST_WAIT;
  }
  bool has_buffered() const { return c_.used < c_.in.size(); }

  bool is_readable() const override { return has_buffered() || wait_for(c_.fd, POLLIN, byte_wait_ms()); }
  bool is_writable() const override {
    return wait_for(c_.fd, POLLOUT, static_cast<int>(std::chrono::milliseconds(BYTE_WAIT).count()));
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
    }
    const std::size_t n = std::min({size, c_.in.size() - c_.used, budget_});
    std::memcpy(ptr, c_.in.data() + c_.used, n);
    c_.used += n;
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

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  static constexpr std::size_t OUT_LIMIT = 64 * 1024;

  // Replaces the spent buffer with what the socket brings, waiting (within the request's
  // limits) only when nothing is there.
  ssize_t receive() {
    c_.in.clear();
    c_.used = 0;
    char chunk[READ_CHUNK];
    for (;;) {
      const ssize_t got = recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) c_.in.append(chunk, static_cast<std::size_t>(got));
      if (got == 0) c_.ended = true;
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(c_.fd, POLLIN, byte_wait_ms())) return -1;
    }
  }

  ssize_t send_some(const char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t sent = send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!is_writable()) return -1;
    }
  }

  int byte_wait_ms() const {
    return std::min(static_cast<int>(std::chrono::milliseconds(BYTE_WAIT).count()), remaining_ms(deadline_));
  }

  Connection& c_;
  std::size_t budget_ = 0;
  Clock::time_point deadline_{};
  std::string pending_;  // reply bytes not yet sent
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

// Adjusts a request before the library reads its body and answers it.
// - Replies cross the loopback interface, where compressing them only costs time: at the
//   library's brotli setting the page's script took 0.4 s instead of 4 ms, and a /state 60 ms
//   instead of 1 ms. The library compresses whatever the client accepts, so the client is not
//   heard to accept anything.
// - A request that announces neither a length nor chunks has no body (curl -X POST sends
//   such a request); the library would read on until the connection closes and then fail it.
// - Range fields never reach the library (the HeadReader removes them); no ranges are left to
//   apply, whatever way a request came in.
void prepare_request(httplib::Request& request) {
  request.headers.erase("Accept-Encoding");
  request.ranges.clear();
  if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding")) {
    request.headers.emplace("Content-Length", "0");
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Sends the refusal of the connection's head in one go. The socket's buffer is empty or
// nearly so (the client is sending, not reading): a client that does not take a few hundred
// bytes is not waited for.
void send_refusal(Connection& connection) {
  const std::string reply = refusal_reply(connection.head.refusal());
  ssize_t sent = 0;
  do {
    sent = send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
}

}  // namespace

void close_after_reply() { notes.close = true; }

bool request_too_large() { return notes.too_large; }

std::string refusal_reply(const HeadRefusal& refusal) {
  httplib::Response response;
  _fail(response, refusal.error, refusal.status, refusal.hint);
  return "HTTP/1.1 " + std::to_string(refusal.status) + " " + reason_phrase(refusal.status) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(response.body.size()) +
         "\r\nContent-Type: " + response.get_header_value("Content-Type") + "\r\n\r\n" + response.body;
}

// --- Connection ---

Connection::Connection(int socket) : fd(socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe_address(address, remote_ip, remote_port);
  }
  address = {};
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe_address(address, local_ip, local_port);
  }
}

Connection::~Connection() {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

bool Connection::receive() {
  const bool was_silent = silent();
  bool arrived = false;
  char chunk[READ_CHUNK];
  while (!ended && in.size() - used < RECEIVE_LIMIT) {
    const std::size_t room = std::min(sizeof chunk, RECEIVE_LIMIT - (in.size() - used));
    const ssize_t got = recv(fd, chunk, room, MSG_DONTWAIT);
    if (got > 0) {
      in.append(chunk, static_cast<std::size_t>(got));
      arrived = true;
      if (static_cast<std::size_t>(got) < room) break;  // all there was
    } else if (got == 0) {
      ended = true;
    } else if (errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      break;
    }
  }
  if (arrived) {
    last_byte = Clock::now();
    if (was_silent) began = last_byte;
  }
  return true;
}

void Connection::next_request() {
  in.erase(0, used);
  used = 0;
  // A connection that once carried a large request keeps no large buffer while it waits.
  if (in.empty() && in.capacity() > READ_CHUNK) in.shrink_to_fit();
  head = HeadReader();
  if (!in.empty()) began = last_byte = Clock::now();
}

Step examine(Connection& connection) {
  switch (connection.head.read(connection.in)) {
    case HeadReader::Progress::Refused:
      return Step::Refuse;
    case HeadReader::Progress::Incomplete:
      return Step::Wait;
    case HeadReader::Progress::Whole:
      break;
  }
  const BodyFraming& body = connection.head.body();
  if (body.kind == BodyFraming::Kind::None || (body.kind == BodyFraming::Kind::Length && body.length == 0)) {
    return Step::Serve;
  }
  if (body.kind == BodyFraming::Kind::Length && body.length <= SMALL_BODY_BYTES && !body.expects_continue) {
    return connection.in.size() >= connection.head.head_size() + body.length ? Step::Serve : Step::Wait;
  }
  // Refused from its head alone (413), without reading any of it.
  if (body.kind == BodyFraming::Kind::Length && body.length > MAX_BODY_BYTES) return Step::Serve;
  return Step::ServeBody;
}

// --- BodySlots ---

bool BodySlots::try_take() {
  int taken = taken_.load();
  do {
    if (taken >= BODY_WORKERS) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return true;
}

void BodySlots::give_back() { --taken_; }

// --- IdleConnections ---

IdleConnections::IdleConnections(std::function<void(std::unique_ptr<Connection>)> serve, BodySlots& slots)
    : serve_(std::move(serve)), slots_(slots), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

IdleConnections::~IdleConnections() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  held_.clear();
  arriving_.clear();
  close(wake_fd_);
}

void IdleConnections::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

IdleConnections::Held IdleConnections::holding(std::unique_ptr<Connection> connection, Clock::time_point now) {
  Held held{std::move(connection), Stage::Silent, now + IDLE_LIMIT};
  Connection& c = *held.connection;
  if (c.silent()) return held;
  if (examine(c) == Step::ServeBody) {
    held.stage = Stage::AwaitingBodySlot;
    held.until = c.began + REQUEST_WAIT;
  } else {
    held.stage = Stage::Partial;
    held.until = std::min(c.began + REQUEST_WAIT, c.last_byte + BYTE_WAIT);
  }
  return held;
}

void IdleConnections::park(std::unique_ptr<Connection> connection) {
  Held held = holding(std::move(connection), Clock::now());
  {
    std::lock_guard lock(mutex_);
    arriving_.push_back(std::move(held));
  }
  wake();
}

void IdleConnections::linger(std::unique_ptr<Connection> connection) {
  shutdown(connection->fd, SHUT_WR);
  Held held{std::move(connection), Stage::Lingering, Clock::now() + LINGER};
  {
    std::lock_guard lock(mutex_);
    arriving_.push_back(std::move(held));
  }
  wake();
}

void IdleConnections::close_all() {
  {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
  }
  wake();
}

std::size_t IdleConnections::size() {
  std::lock_guard lock(mutex_);
  return count_ + arriving_.size();
}

void IdleConnections::take_in() {
  std::vector<Held> arrived;
  bool close_everything = false;
  {
    std::lock_guard lock(mutex_);
    arrived.swap(arriving_);
    close_everything = std::exchange(close_requested_, false);
    count_ = close_everything ? 0 : held_.size() + arrived.size();
  }
  if (close_everything) {
    held_.clear();
    return;  // `arrived` goes with it
  }
  for (Held& held : arrived) held_.push_back(std::move(held));
}

IdleConnections::Outcome IdleConnections::advance(Held& held, short revents, Clock::time_point now) {
  Connection& c = *held.connection;
  switch (held.stage) {
    case Stage::Lingering:
      if (revents != 0) {
        char sink[READ_CHUNK];
        for (;;) {
          const ssize_t got = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got <= 0) return Outcome::Close;
          held.drained += static_cast<std::size_t>(got);
          if (held.drained >= LINGER_BYTES) return Outcome::Close;
        }
      }
      break;
    case Stage::AwaitingBodySlot:
      // Not polled for its bytes (they are the body's, for the worker to read): only for its end.
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Outcome::Close;
      if (slots_.try_take()) {
        c.holds_body_slot = true;
        return Outcome::Serve;
      }
      break;
    case Stage::Silent:
    case Stage::Partial:
      if (revents != 0) {
        if (!c.receive()) return Outcome::Close;
        return after_bytes(held, now);
      }
      break;
  }
  return now >= held.until ? Outcome::Close : Outcome::Keep;
}

IdleConnections::Outcome IdleConnections::after_bytes(Held& held, Clock::time_point now) {
  Connection& c = *held.connection;
  switch (examine(c)) {
    case Step::Serve:
      return Outcome::Serve;
    case Step::ServeBody:
      if (slots_.try_take()) {
        c.holds_body_slot = true;
        return Outcome::Serve;
      }
      held.stage = Stage::AwaitingBodySlot;
      held.until = c.began + REQUEST_WAIT;
      return Outcome::Keep;
    case Step::Refuse:
      send_refusal(c);
      shutdown(c.fd, SHUT_WR);
      held.stage = Stage::Lingering;
      held.until = now + LINGER;
      return Outcome::Keep;
    case Step::Wait:
      break;
  }
  // It will never be whole: the client has stopped sending, or sent all that may be held.
  if (c.ended || c.in.size() - c.used >= RECEIVE_LIMIT) return Outcome::Close;
  if (!c.silent()) {
    held.stage = Stage::Partial;
    held.until = std::min(c.began + REQUEST_WAIT, c.last_byte + BYTE_WAIT);
  }
  return now >= held.until ? Outcome::Close : Outcome::Keep;
}

void IdleConnections::bound_partial_per_peer(std::vector<std::unique_ptr<Connection>>& closing) {
  std::unordered_map<std::string, std::size_t> partial;
  bool over = false;
  for (const Held& held : held_) {
    if (held.stage == Stage::Partial) over |= ++partial[held.connection->remote_ip] > MAX_PARTIAL_PER_PEER;
  }
  if (!over) return;
  // Oldest first: a request that has been arriving longest is the likeliest to be stalled.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->stage == Stage::Partial) {
      std::size_t& count = partial[it->connection->remote_ip];
      if (count > MAX_PARTIAL_PER_PEER) {
        --count;
        closing.push_back(std::move(it->connection));
        it = held_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void IdleConnections::run() {
  pthread_setname_np(pthread_self(), "http-idle");
  std::vector<pollfd> polled;
  std::vector<std::unique_ptr<Connection>> closing;
  std::vector<std::unique_ptr<Connection>> serving;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    take_in();

    Clock::time_point soonest = Clock::now() + IDLE_LIMIT;
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const Held& held : held_) {
      const short events = held.stage == Stage::AwaitingBodySlot ? 0 : POLLIN;
      polled.push_back({held.connection->fd, events, 0});
      soonest = std::min(soonest, held.until);
    }
    const int ready = poll(polled.data(), polled.size(), remaining_ms(soonest) + 1);
    if (ready < 0 && errno != EINTR) continue;
    if (polled[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
    }

    const auto now = Clock::now();
    std::size_t index = 1;
    for (auto it = held_.begin(); it != held_.end(); ++index) {
      const Outcome outcome = advance(*it, polled[index].revents, now);
      if (outcome == Outcome::Keep) {
        ++it;
        continue;
      }
      (outcome == Outcome::Serve ? serving : closing).push_back(std::move(it->connection));
      it = held_.erase(it);
    }
    bound_partial_per_peer(closing);
    while (held_.size() > MAX_IDLE_CONNECTIONS) {
      closing.push_back(std::move(held_.front().connection));
      held_.pop_front();
    }
    {
      std::lock_guard lock(mutex_);
      count_ = held_.size();
    }

    closing.clear();
    for (auto& connection : serving) serve_(std::move(connection));
    serving.clear();
  }
}

// --- EngineServer ---

// The library's worker pool, known to the server while its listen() runs so that held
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

EngineServer::EngineServer() : idle_([this](std::unique_ptr<Connection> connection) { dispatch(std::move(connection)); }, body_slots_) {
  new_task_queue = [this] { return new WorkerPool(*this); };
}

EngineServer::~EngineServer() = default;

void EngineServer::dispatch(std::unique_ptr<Connection> connection) {
  // The pool's tasks must be copyable; a task that never runs still closes its connection.
  auto task = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
  std::lock_guard lock(pool_mutex_);
  if (!pool_) return;
  pool_->enqueue([this, task] { serve(std::move(*task)); });
}

bool EngineServer::process_and_close_socket(socket_t sock) {
  serve(std::make_unique<Connection>(sock));
  return true;
}

std::string EngineServer::answer(std::string_view request) {
  std::string edited(request);
  HeadReader head;
  if (head.read(edited) == HeadReader::Progress::Refused) return refusal_reply(head.refusal());
  MemoryStream stream(edited);
  notes = {};
  bool connection_closed = false;
  process_request(stream, true, connection_closed, prepare_request);
  return std::move(stream.reply);
}

void EngineServer::serve(std::unique_ptr<Connection> connection) {
  Connection& c = *connection;
  bool answered = false;
  for (;;) {
    Step step = examine(c);
    // Clients write a small body apart from its head, and it follows at once: it is waited for
    // here, as is a next request when no other connection waits for a worker. Each hand-over
    // to the idle thread and back costs more than the request on loopback.
    const bool body_due = c.head.progress() == HeadReader::Progress::Whole;
    const int wait_ms = body_due || (answered && queued_ == 0) ? static_cast<int>(NEXT_REQUEST_WAIT.count()) : 0;
    const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    bool first = true;
    while (step == Step::Wait && !c.ended && wait_for(c.fd, POLLIN, first ? wait_ms : remaining_ms(until))) {
      first = false;
      if (!c.receive()) return;
      step = examine(c);
    }
    switch (step) {
      case Step::Wait:
        // A request that can no longer arrive whole, or a server that is stopping: close.
        if (c.ended || svr_sock_ == INVALID_SOCKET) return;
        idle_.park(std::move(connection));
        return;
      case Step::Refuse:
        send_refusal(c);
        idle_.linger(std::move(connection));
        return;
      case Step::ServeBody:
        if (!c.holds_body_slot && !body_slots_.try_take()) {
          idle_.park(std::move(connection));
          return;
        }
        c.holds_body_slot = true;
        break;
      case Step::Serve:
        break;
    }

    notes = {};
    bool connection_closed = false;
    bool sent = false;
    {
      RequestStream stream(c);
      stream.begin_request();
      answered = process_request(stream, false, connection_closed, prepare_request);
      sent = stream.flush();
    }
    if (c.holds_body_slot) {
      c.holds_body_slot = false;
      body_slots_.give_back();
      idle_.wake();  // a request may be waiting for the slot
    }
    if (notes.close && sent) {
      idle_.linger(std::move(connection));
      return;
    }
    if (!answered || !sent || connection_closed || notes.close) return;
    c.next_request();
  }
}

}  // namespace tolvane::api
