#pragma once

// The error types shared by the whole engine. Messages and hints are complete sentences
// shown to the user unchanged; the HTTP layer maps each kind to a status in one place.

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace tolvane {

// Rejected input anywhere in the engine: route checks, settings, request builders, the hex
// parser. Carries one sentence for the user and becomes a 400 reply with an empty hint.
class BadInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Something the request names (a map, say) is not there: one sentence for the user, a 404 reply.
class NotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine is busy with something that allows one at a time (a plan's run): one sentence for
// the user, a 409 reply.
class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file the user asked for could not be created, written or read: the operating system's
// reason in a sentence for the user, and what to do about it. Becomes a 400 reply with the hint.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message, std::string hint = {})
      : std::runtime_error(message), hint_(std::move(hint)) {}

  const std::string& hint() const noexcept { return hint_; }

 private:
  std::string hint_;
};

// Anything a transaction can end in other than a good reply. Immutable after construction.
class ModbusError : public std::runtime_error {
 public:
  explicit ModbusError(const std::string& message, std::string hint = {})
      : std::runtime_error(message), hint_(std::move(hint)) {}

  const std::string& hint() const noexcept { return hint_; }
  // One fixed word per type; the master copies it into a result's kind.
  virtual std::string_view kind() const noexcept { return "error"; }

 private:
  std::string hint_;
};

// Nothing, or only the adapter's own echo, came back.
class NoResponse : public ModbusError {
 public:
  using ModbusError::ModbusError;
  std::string_view kind() const noexcept override { return "timeout"; }
};

// A reply arrived but is not a well-formed answer to the request. The master's RTU
// receiver attaches the bytes it is about; everywhere else `frame` stays empty.
class FrameError : public ModbusError {
 public:
  explicit FrameError(const std::string& message, std::string hint = {}, Bytes frame = {})
      : ModbusError(message, std::move(hint)), frame_(std::move(frame)) {}

  const Bytes& frame() const noexcept { return frame_; }
  std::string_view kind() const noexcept override { return "frame"; }

 private:
  Bytes frame_;
};

// An RTU reply whose CRC does not match. Catch it before FrameError to tell them apart.
class CrcError : public FrameError {
 public:
  using FrameError::FrameError;
  std::string_view kind() const noexcept override { return "crc"; }
};

// The slave answered with a Modbus exception.
class ExceptionReply : public ModbusError {
 public:
  ExceptionReply(int function, int code);

  int function() const noexcept { return function_; }
  int code() const noexcept { return code_; }
  std::string_view kind() const noexcept override { return "exception"; }

 private:
  int function_;
  int code_;
};

// The port or connection itself failed, not the device.
class TransportError : public ModbusError {
 public:
  using ModbusError::ModbusError;
  std::string_view kind() const noexcept override { return "transport"; }
};

struct ExceptionText {
  int code;
  std::string_view name;
  std::string_view hint;
};

// The Modbus exception codes the tool explains. Codes 7 and 9 are deliberately absent.
inline constexpr std::array<ExceptionText, 9> EXCEPTIONS{{
    {1, "Illegal function",
     "The device does not support this function code. Holding registers (03) and input "
     "registers (04) are often only readable with one of the two."},
    {2, "Illegal data address",
     "The device has no data at part of this range. Manuals often number registers from 1 "
     "(or 40001) while the address sent starts at 0 - try one lower, or read fewer registers."},
    {3, "Illegal data value",
     "The device refused the value or the quantity. Check the quantity is within what it "
     "allows and the value is in range."},
    {4, "Server device failure", "The device hit an internal error while handling the request."},
    {5, "Acknowledge", "The device accepted the request but needs longer to finish it."},
    {6, "Server device busy", "The device is busy with a long command. Try again shortly."},
    {8, "Memory parity error", "The device found a fault in its own memory."},
    {10, "Gateway path unavailable",
     "The gateway could not route the request - its routing or the serial side is not set up."},
    {11, "Gateway target device failed to respond",
     "The gateway sent the request on but the device behind it did not answer. Check the slave "
     "ID and the serial settings on the gateway."},
}};

// The table row for `code`, or nullptr for a code the table does not hold.
const ExceptionText* find_exception(int code) noexcept;

}  // namespace tolvane
