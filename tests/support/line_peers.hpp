#pragma once

// The far ends of lines, for scripted devices: a pseudo-terminal pair made by socat (as
// a serial adapter would be), the raw end of such a pair, and a loopback TCP peer.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/bytes.hpp"

namespace tolvane::testing {

// Two linked pseudo-terminals; bytes written to one come out of the other at memory speed.
// Each end has a stable name (a link in a temporary folder) that survives stop() and start().
class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  std::string a() const { return (dir_.path() / "a").string(); }
  std::string b() const { return (dir_.path() / "b").string(); }

  // Ends socat: both terminals go away, as when an adapter is pulled out.
  void stop();
  // Makes the pair again under the same names.
  void start();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// A pseudo-terminal whose bytes socat carries to and from a TCP port on 127.0.0.1: what a
// serial master sees through a serial-to-Ethernet converter.
class PtyToTcp {
 public:
  explicit PtyToTcp(int port);
  ~PtyToTcp();
  PtyToTcp(const PtyToTcp&) = delete;
  PtyToTcp& operator=(const PtyToTcp&) = delete;

  std::string pty() const { return (dir_.path() / "pty").string(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// One end of a line opened raw, without the engine's code, as a device would see it.
// Used by one thread.
class RawPort {
 public:
  explicit RawPort(const std::string& path);
  ~RawPort();
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  void write(ByteView data);
  // Waits up to `timeout` for exactly `n` bytes; returns what came.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout);
  // Everything that arrives until the line has been quiet for `quiet`.
  Bytes read_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds first_byte);
  // Takes an exclusive advisory lock, as another serial program would.
  bool lock_exclusively();

 private:
  int fd_ = -1;
};

// A script for the device end of a line, run on its own thread; joined on destruction.
class ScriptedDevice {
 public:
  ScriptedDevice(const std::string& path, std::function<void(RawPort&)> script);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

 private:
  RawPort port_;
  std::thread thread_;
};

// A loopback TCP server that accepts connections one after another and runs `script` on
// each (with the connected descriptor) on its own thread. The listener closes on destruction.
class LoopbackPeer {
 public:
  // `port` 0 lets the system pick one; a fixed port lets a test restart a peer where it was.
  explicit LoopbackPeer(std::function<void(int fd)> script, int port = 0);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A client socket connected to 127.0.0.1:port, or -1 when nothing answers.
int connect_loopback(int port);

// Helpers for peer scripts on a connected socket.
Bytes receive_exactly(int fd, std::size_t n, std::chrono::milliseconds timeout);
// Whatever has arrived, up to `most` bytes, waiting at most `timeout` for the first of them:
// empty on a time-out, at the end of the stream, or on an error. One call takes what a reply
// brought in one go, so a reader never spends a system call per byte.
Bytes receive_some(int fd, std::size_t most, std::chrono::milliseconds timeout);
void send_all(int fd, ByteView data);

}  // namespace tolvane::testing
