#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/app.hpp"

namespace tolvane::testing {

// The engine's web application served on a free loopback port for the life of the object.
class LoopbackApp {
 public:
  explicit LoopbackApp(const std::filesystem::path& web_dir) : server_(api::create_app(web_dir)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~LoopbackApp() {
    server_->stop();
    thread_.join();
  }
  LoopbackApp(const LoopbackApp&) = delete;
  LoopbackApp& operator=(const LoopbackApp&) = delete;

  int port() const { return port_; }
  httplib::Server& server() const { return *server_; }

  // A client for this server; each test thread should use its own.
  std::unique_ptr<httplib::Client> client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_connection_timeout(5);
    // The largest requests (a 15 MB body, a 10 MB file opened) take the thread-checked build
    // several seconds to take in and answer, and longer on a busy machine.
    client->set_read_timeout(30);
    client->set_write_timeout(30);
    return client;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tolvane::testing
