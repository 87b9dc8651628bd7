#pragma once

// Requests: one PDU addressed to one slave, the function codes the tool knows, and the
// builders that check what the user asked for before anything is framed. Pure functions;
// any thread. Builders throw BadInput with a sentence for the user and never clamp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace tolvane {

inline constexpr int READ_COILS = 1;
inline constexpr int READ_DISCRETE_INPUTS = 2;
inline constexpr int READ_HOLDING_REGISTERS = 3;
inline constexpr int READ_INPUT_REGISTERS = 4;
inline constexpr int WRITE_SINGLE_COIL = 5;
inline constexpr int WRITE_SINGLE_REGISTER = 6;
inline constexpr int READ_EXCEPTION_STATUS = 7;
inline constexpr int DIAGNOSTICS = 8;
inline constexpr int GET_COMM_EVENT_COUNTER = 11;
inline constexpr int WRITE_MULTIPLE_COILS = 15;
inline constexpr int WRITE_MULTIPLE_REGISTERS = 16;
inline constexpr int REPORT_SERVER_ID = 17;
inline constexpr int MASK_WRITE_REGISTER = 22;
inline constexpr int READ_WRITE_MULTIPLE_REGISTERS = 23;
inline constexpr int ENCAPSULATED_INTERFACE = 43;

// MEI type of Read Device Identification inside function 43.
inline constexpr int MEI_READ_DEVICE_ID = 14;

struct FunctionName {
  int code;
  std::string_view name;
};

// The only codes with a display name; callers supply their own fallback for the others.
inline constexpr std::array<FunctionName, 15> FUNCTION_NAMES{{
    {READ_COILS, "Read Coils"},
    {READ_DISCRETE_INPUTS, "Read Discrete Inputs"},
    {READ_HOLDING_REGISTERS, "Read Holding Registers"},
    {READ_INPUT_REGISTERS, "Read Input Registers"},
    {WRITE_SINGLE_COIL, "Write Single Coil"},
    {WRITE_SINGLE_REGISTER, "Write Single Register"},
    {READ_EXCEPTION_STATUS, "Read Exception Status"},
    {DIAGNOSTICS, "Diagnostics"},
    {GET_COMM_EVENT_COUNTER, "Get Comm Event Counter"},
    {WRITE_MULTIPLE_COILS, "Write Multiple Coils"},
    {WRITE_MULTIPLE_REGISTERS, "Write Multiple Registers"},
    {REPORT_SERVER_ID, "Report Server ID"},
    {MASK_WRITE_REGISTER, "Mask Write Register"},
    {READ_WRITE_MULTIPLE_REGISTERS, "Read/Write Multiple Registers"},
    {ENCAPSULATED_INTERFACE, "Read Device Identification"},
}};

// The display name of `code`, or nothing for a code without one.
std::optional<std::string_view> function_name(int code) noexcept;

// Quantity limits of one request, as the Modbus application protocol sets them.
inline constexpr int READ_BITS_MAX = 2000;
inline constexpr int READ_REGISTERS_MAX = 125;
inline constexpr int WRITE_BITS_MAX = 1968;
inline constexpr int WRITE_REGISTERS_MAX = 123;

// A plain value. `slave` and `pdu` alone decide what goes on the wire; the optional fields
// describe the request and let the reply parser check lengths.
struct Request {
  int slave = 0;  // 0 is broadcast; the unit identifier on Modbus TCP
  Bytes pdu;      // function code first
  std::optional<int> address;
  std::optional<int> quantity;
  std::optional<std::vector<int>> values;  // one entry per coil (0/1) or per register

  int function() const noexcept { return pdu.empty() ? 0 : pdu[0]; }
  bool broadcast() const noexcept { return slave == 0; }

  // One line such as "Read Holding Registers · address 0 (0x0000) · 10 registers".
  std::string describe() const;
};

// Builders. Arguments are wide so that any number a user typed reaches the checks intact.
Request read_request(std::int64_t slave, std::int64_t function, std::int64_t address, std::int64_t quantity);
Request write_coil(std::int64_t slave, std::int64_t address, bool on);
Request write_register(std::int64_t slave, std::int64_t address, std::int64_t value);
Request write_coils(std::int64_t slave, std::int64_t address, const std::vector<std::int64_t>& bits);
Request write_registers(std::int64_t slave, std::int64_t address, const std::vector<std::int64_t>& values);
// The caller passes address and masks already within 0 to 65535.
Request mask_write(std::int64_t slave, int address, int and_mask, int or_mask);
Request report_server_id(std::int64_t slave);
// Category 1 basic, 2 regular, 3 extended; the caller keeps both within 0 to 255.
Request device_identification(std::int64_t slave, int category = 1, int object_id = 0);
Request echo_test(std::int64_t slave, int data = 0x1234);

// A hand-typed frame (slave byte, then the PDU; no CRC, no header) as a Request. Only frames
// shorter than 2 bytes are refused; address, quantity and values are read where the
// function has them, so the frame can be described.
Request raw_request(ByteView frame);

}  // namespace tolvane
