#pragma once

// An independent Modbus slave: libmodbus serving its own four tables over Modbus TCP on a
// loopback port, or over RTU on a serial line, on its own thread until destruction.

#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::testing {

class LibmodbusServer {
 public:
  static constexpr int TABLE_SIZE = 100;

  // Modbus TCP on 127.0.0.1, on `port` or, for 0, on a port the system picks. One client at a
  // time is served; the next connection is accepted when it leaves.
  explicit LibmodbusServer(int port = 0);
  // RTU as slave `slave` on the serial line at `path`.
  LibmodbusServer(const std::string& path, int slave);
  ~LibmodbusServer();
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;

  int port() const { return port_; }

  // Makes it a gateway on Modbus TCP: for each request, `exception_for(unit)` gives the
  // exception it answers in place of that unit, or 0 to answer from its own tables.
  void answer_exceptions(std::function<int(int unit)> exception_for) {
    std::lock_guard lock(mutex_);
    exception_for_ = std::move(exception_for);
  }

  // The tables, to be read or changed only while holding the guard.
  std::unique_lock<std::mutex> guard() { return std::unique_lock(mutex_); }
  modbus_mapping_t& tables() { return *mapping_; }

 private:
  void serve_tcp();
  void serve_rtu();

  modbus_t* context_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards mapping_ contents and exception_for_ between the serving thread and the test
  std::function<int(int unit)> exception_for_;  // guarded by mutex_; empty: no gateway
  std::thread thread_;
};

}  // namespace tolvane::testing
