#pragma once

// The engine's HTTP server: the library's request handling on its 8 workers, with two limits
// a loopback desktop engine needs.
//
// A connection holds a worker only while a request is arriving or being answered, and for
// NEXT_REQUEST_WAIT after a reply when no other connection is waiting for a worker. One that
// has sent nothing yet, or a keep-alive connection between requests, waits in the poll set
// of one "http-idle" thread and goes back to the worker queue when bytes arrive. Otherwise
// every connection a browser opens speculatively, or a client that connects and stays
// silent, would hold one of the 8 workers until its time-out while the page's own requests
// queue behind it.
//
// A request is refused with 413 once it brings more than MAX_BODY_BYTES of body (plus room
// for its headers), chunked or not, and the connection is then closed: no body is held
// beyond that, whatever a client announces or sends.
//
// Thread contract: constructed and destroyed on one thread; the library calls
// process_and_close_socket() on its workers. idle_ (see IdleConnections) and pool_mutex_
// are leaf locks: each is held only for its own list or pointer, never while another is
// taken or a socket is waited on.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvane::api {

// The largest request body accepted: a saved file or a workspace is a few MB at most.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
// Connections waiting for their next request, at most; the longest-waiting one goes first.
inline constexpr std::size_t MAX_IDLE_CONNECTIONS = 256;
// How long a connection may wait for its next request without holding a worker.
inline constexpr std::chrono::seconds IDLE_LIMIT{5};
// How long a worker waits for the next request on a connection it has just answered before
// handing the connection to the idle thread. A client that asks again at once (a script, a
// page following a write with a read) is then served without the two thread switches of a
// hand-over and back, which cost more than the request itself on loopback.
inline constexpr std::chrono::milliseconds NEXT_REQUEST_WAIT{2};

// Connections with nothing to read yet. Its thread ("http-idle") waits on all of them at
// once and hands each one on as soon as it has bytes (or hung up); those silent for
// IDLE_LIMIT are closed. Thread-safe; mutex_ guards waiting_ and stopping_.
class IdleConnections {
 public:
  // `ready` is called on the idle thread, with no lock held, for each socket that has bytes.
  explicit IdleConnections(std::function<void(int fd)> ready);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Takes over `fd` until it has bytes to read.
  void park(int fd);
  // Closes every waiting connection.
  void close_all();
  std::size_t size();

 private:
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  void run();
  void wake();

  const std::function<void(int fd)> ready_;
  int wake_fd_ = -1;  // an eventfd that cuts the thread's poll short

  std::mutex mutex_;
  std::deque<Waiting> waiting_;  // guarded by mutex_, oldest first
  bool stopping_ = false;        // guarded by mutex_
  std::thread thread_;
};

class EngineServer : public httplib::Server {
 public:
  EngineServer();
  ~EngineServer() override;

  // Connections parked between requests, for tests and benchmarks.
  std::size_t idle_connections() { return idle_.size(); }

  // Answers the one HTTP request held in `request` (request line, headers and body, as a
  // client would send them) with every route, guard and limit that a connection meets, but
  // without a socket, on the calling thread; returns the reply as it would be sent. For
  // fuzzing the routes in process. Thread-safe like the routes themselves.
  std::string answer(std::string_view request);

 private:
  class WorkerPool;
  bool process_and_close_socket(socket_t sock) override;
  // Serves requests on `fd` while it has bytes waiting; parks it when it falls silent.
  void serve(int fd);
  // Hands a connection with bytes waiting to the workers, or closes it when none are running.
  void dispatch(int fd);

  std::mutex pool_mutex_;
  WorkerPool* pool_ = nullptr;  // guarded by pool_mutex_: the pool of the running listen()
  std::atomic<int> queued_{0};  // connections handed to the workers and not yet taken up
  IdleConnections idle_;
};

// For the request being handled on this thread: close the connection after the reply.
void close_after_reply();
// True when the request on this thread was cut off for being too large.
bool request_too_large();

}  // namespace tolvane::api
