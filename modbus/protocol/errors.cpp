/*
 * Looks up Modbus exception codes in the EXCEPTIONS table and builds an ExceptionReply's message
 * and hint from the matching row.
 */
#include "protocol/errors.hpp"

#include "util/text.hpp"

namespace tolvane {

const ExceptionText* find_exception(int code) noexcept {
  for (const auto& row : EXCEPTIONS) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

namespace {

std::string exception_message(int code) {
  const ExceptionText* row = find_exception(code);
  // Codes without a row, such as 7, are named "Unknown exception 7".
  const std::string name = row ? std::string(row->name) : "Unknown exception " + std::to_string(code);
  return "Exception " + zero_padded(code, 2) + ": " + name;
}

std::string exception_hint(int code) {
  const ExceptionText* row = find_exception(code);
  // An unknown code gives an empty hint.
  return row ? std::string(row->hint) : std::string();
}

}  // namespace

ExceptionReply::ExceptionReply(int function, int code)
    : ModbusError(exception_message(code), exception_hint(code)), function_(function), code_(code) {}

}  // namespace tolvane
