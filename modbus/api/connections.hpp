#pragma once

// The engine's HTTP server: the library's request handling on its 8 workers, fed only requests
// that have arrived, so that no client can keep the page's own requests waiting.
//
// What a worker holds, and for how long:
// - A worker takes a connection only once its whole request head is in memory (read and
//   checked by a HeadReader, see request_head.hpp), together with the whole body when that
//   is announced with a Content-Length of at most SMALL_BODY_BYTES. Such a request waits on
//   nothing but its route and the client taking the reply.
// - A request with a larger body, a chunked one, or one that asks for "100 Continue" is read
//   on a worker, since the library reads bodies as it routes. At most BODY_WORKERS workers
//   wait on request bodies at once; further such requests wait, without a worker, for one of
//   them to finish (and are closed if none does within REQUEST_WAIT of their first byte). A
//   body must keep coming: a gap of BYTE_WAIT (2 s) or REQUEST_WAIT (10 s) in all ends it. So
//   however clients trickle bodies, WORKER_THREADS - BODY_WORKERS workers are left for
//   requests that have arrived.
// - After a reply, a worker waits NEXT_REQUEST_WAIT for the next request on the connection
//   when no other connection is waiting for a worker; and as long for a small body that has
//   not followed its head yet.
//
// Everything else waits in the poll set of one "http-idle" thread, which reads what arrives
// without blocking and hands a connection to the workers once its request may be served:
// connections that have sent nothing yet (a browser's speculative ones) or are between
// keep-alive requests (closed after IDLE_LIMIT of silence); requests whose head or small body
// is still arriving (closed after a gap of BYTE_WAIT, or REQUEST_WAIT after their first byte);
// and connections being closed after a refusal, read on for LINGER so that the close does not
// reset the reply before the client has read it. At most MAX_IDLE_CONNECTIONS are kept, the
// longest-held closed first; of those whose request has begun, at most MAX_PARTIAL_PER_PEER
// per remote address, the one that began first closed when the bound is passed.
//
// Refusals: a head the HeadReader refuses (400, 414, 415, 431) is answered with the JSON error
// envelope and the connection is closed, without a worker when the idle thread finds it. A
// request is refused with 413 once it brings more than MAX_BODY_BYTES of body (plus room for
// its head), chunked or not, and the connection is then closed: no body is held beyond that,
// whatever a client announces or sends.
//
// Thread contract: constructed and destroyed on one thread; the library calls
// process_and_close_socket() on its workers. A Connection is owned by one thread at a time
// and handed over whole. IdleConnections::mutex_ and EngineServer::pool_mutex_ are leaf
// locks: each is held only for its own list or pointer, never while another is taken or a
// socket is waited on.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/request_head.hpp"

namespace tolvane::api {

// The largest request body accepted: a saved file or a workspace is a few MB at most.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
// A body announced with a Content-Length up to this is read whole before a worker takes
// the request: every request the page sends but a workspace or a file fits.
inline constexpr std::size_t SMALL_BODY_BYTES = 64 * 1024;
// Workers that may be waiting on request bodies from clients at once (of WORKER_THREADS).
inline constexpr int BODY_WORKERS = 4;
// Connections held without a worker, at most; the longest-held one is closed first.
inline constexpr std::size_t MAX_IDLE_CONNECTIONS = 256;
// Of those, connections from one remote address whose request has begun but not arrived.
inline constexpr std::size_t MAX_PARTIAL_PER_PEER = 32;
// How long a connection may wait for its next request without holding a worker.
inline constexpr std::chrono::seconds IDLE_LIMIT{5};
// The longest gap between the bytes of a request that has begun, and the longest it may take
// in all from its first byte (its body's time counted from when a worker takes it).
inline constexpr std::chrono::seconds BYTE_WAIT{2};
inline constexpr std::chrono::seconds REQUEST_WAIT{10};
// How long a worker waits for the next request on a connection it has just answered before
// handing the connection to the idle thread. A client that asks again at once (a script, a
// page following a write with a read) is then served without the two thread switches of a
// hand-over and back, which cost more than the request itself on loopback.
inline constexpr std::chrono::milliseconds NEXT_REQUEST_WAIT{2};
// After a refusal, how long (and how much) the client is read on before the connection closes.
inline constexpr std::chrono::milliseconds LINGER{100};
inline constexpr std::size_t LINGER_BYTES = 1024 * 1024;

// A client's connection with what has been read from it. Owned by one thread at a time: the
// worker serving it, or the idle thread. Closes its socket when destroyed.
struct Connection {
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what the socket holds without waiting, up to what a request may need in memory
  // (its head and a small body). False when the connection failed; a clean end sets `ended`.
  bool receive();
  // Drops what the request just answered used, and starts reading the next one.
  void next_request();
  // True while nothing of the next request has arrived.
  bool silent() const { return in.size() == used; }

  const int fd;
  std::string remote_ip;  // the peer's address, also the key of the per-peer bound
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;

  std::string in;        // bytes read; those before `used` belong to requests already answered
  std::size_t used = 0;
  bool ended = false;    // the client has finished sending (it may still read)
  HeadReader head;       // the request now arriving, from in[used]
  std::chrono::steady_clock::time_point began{};      // its first byte
  std::chrono::steady_clock::time_point last_byte{};  // its latest bytes
  bool holds_body_slot = false;
};

// What a connection's request needs next (see EngineServer::serve and IdleConnections).
enum class Step {
  Wait,          // more bytes: the head, or a small body, is still arriving
  Serve,         // everything a worker needs is in memory
  ServeBody,     // a worker may take it, but will wait on the client for its body
  Refuse,        // the head was refused: answer with head.refusal() and close
};
Step examine(Connection& connection);

// Workers waiting on request bodies, at most BODY_WORKERS. Thread-safe.
class BodySlots {
 public:
  bool try_take();
  void give_back();

 private:
  std::atomic<int> taken_{0};
};

// Connections without a worker (see the contract above). Its thread ("http-idle") waits on all
// of them at once, reads and checks what arrives, and hands a connection on (`serve`, called
// on the idle thread with no lock held) once its request may be served. Thread-safe.
class IdleConnections {
 public:
  IdleConnections(std::function<void(std::unique_ptr<Connection>)> serve, BodySlots& slots);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Takes over a connection whose request has not arrived, or waits for a body slot.
  void park(std::unique_ptr<Connection> connection);
  // Takes over a connection that has been answered and is to be closed: stops sending, reads
  // on for LINGER (LINGER_BYTES at most), then closes it.
  void linger(std::unique_ptr<Connection> connection);
  // A body slot may have come free.
  void wake();
  // Closes every connection held, soon after the call.
  void close_all();
  // Connections held, for tests and benchmarks.
  std::size_t size();

 private:
  enum class Stage { Silent, Partial, AwaitingBodySlot, Lingering };
  struct Held {
    std::unique_ptr<Connection> connection;
    Stage stage;
    std::chrono::steady_clock::time_point until;  // when it is closed unless it moves on
    std::size_t drained = 0;                       // bytes read while lingering
  };
  enum class Outcome { Keep, Serve, Close };

  void run();
  void take_in();
  Outcome advance(Held& held, short revents, std::chrono::steady_clock::time_point now);
  Outcome after_bytes(Held& held, std::chrono::steady_clock::time_point now);
  void bound_partial_per_peer(std::vector<std::unique_ptr<Connection>>& closing);
  static Held holding(std::unique_ptr<Connection> connection, std::chrono::steady_clock::time_point now);

  const std::function<void(std::unique_ptr<Connection>)> serve_;
  BodySlots& slots_;
  int wake_fd_ = -1;  // an eventfd that cuts the thread's poll short

  std::mutex mutex_;
  std::vector<Held> arriving_;  // guarded by mutex_: handed over, not yet in held_
  bool close_requested_ = false;  // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_

  std::size_t count_ = 0;         // guarded by mutex_: the size of held_ after the last round

  std::deque<Held> held_;  // the idle thread's own, oldest first
  std::thread thread_;
};

class EngineServer : public httplib::Server {
 public:
  EngineServer();
  ~EngineServer() override;

  // Connections held without a worker, for tests and benchmarks.
  std::size_t idle_connections() { return idle_.size(); }

  // Answers the one HTTP request held in `request` (request line, headers and body, as a
  // client would send them) with every route, guard and limit that a connection meets, but
  // without a socket, on the calling thread; returns the reply as it would be sent. For
  // fuzzing the routes in process. Thread-safe like the routes themselves.
  std::string answer(std::string_view request);

 private:
  class WorkerPool;
  bool process_and_close_socket(socket_t sock) override;
  // Serves requests on a connection while they arrive; parks it when it falls silent.
  void serve(std::unique_ptr<Connection> connection);
  // Hands a connection to the workers, or closes it when none are running.
  void dispatch(std::unique_ptr<Connection> connection);

  std::mutex pool_mutex_;
  WorkerPool* pool_ = nullptr;  // guarded by pool_mutex_: the pool of the running listen()
  std::atomic<int> queued_{0};  // connections handed to the workers and not yet taken up
  BodySlots body_slots_;
  IdleConnections idle_;
};

// The reply to a refused head, as sent: the JSON error envelope, closing the connection.
std::string refusal_reply(const HeadRefusal& refusal);

// For the request being handled on this thread: close the connection after the reply.
void close_after_reply();
// True when the request on this thread was cut off for being too large.
bool request_too_large();

}  // namespace tolvane::api
