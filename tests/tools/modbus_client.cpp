// An independent Modbus TCP master for the page's browser tests: libmodbus reads or writes one
// range of a slave and prints the outcome as one line of JSON, so that a test can check what
// the simulator serves without going through Tolvane's own master.
//
// Usage:
//   tolvane_modbus_client <host> <port> <unit> read <function 1-4> <address> <count>
//   tolvane_modbus_client <host> <port> <unit> write-registers <address> <value>...
//   tolvane_modbus_client <host> <port> <unit> write-coils <address> <0|1>...
//
// Prints {"ok":true,"values":[...]} (reads) or {"ok":true} (writes) and exits 0; on failure
// prints {"ok":false,"error":"<libmodbus's message>"} and exits 1. Bad arguments exit 2.

#include <modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs(
      "usage: tolvane_modbus_client <host> <port> <unit> read <function> <address> <count>\n"
      "       tolvane_modbus_client <host> <port> <unit> write-registers <address> <value>...\n"
      "       tolvane_modbus_client <host> <port> <unit> write-coils <address> <0|1>...\n",
      stderr);
  return 2;
}

bool number(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

int failed(modbus_t* context) {
  // libmodbus's messages are plain ASCII without quotes or backslashes.
  std::printf("{\"ok\":false,\"error\":\"%s\"}\n", modbus_strerror(errno));
  modbus_close(context);
  modbus_free(context);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return usage();
  long port = 0;
  long unit = 0;
  long address = 0;
  if (!number(argv[2], 1, 65535, port) || !number(argv[3], 0, 255, unit)) return usage();
  const std::string action = argv[4];

  modbus_t* context = modbus_new_tcp(argv[1], static_cast<int>(port));
  if (context == nullptr) return usage();
  modbus_set_response_timeout(context, 2, 0);
  modbus_set_slave(context, static_cast<int>(unit));
  if (modbus_connect(context) != 0) return failed(context);

  if (action == "read") {
    long function = 0;
    long count = 0;
    if (argc != 8 || !number(argv[5], 1, 4, function) || !number(argv[6], 0, 65535, address) ||
        !number(argv[7], 1, function <= 2 ? 2000 : 125, count)) {
      return usage();
    }
    std::vector<std::uint16_t> registers(static_cast<std::size_t>(count));
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(count));
    const int a = static_cast<int>(address);
    const int n = static_cast<int>(count);
    int got = -1;
    switch (function) {
      case 1: got = modbus_read_bits(context, a, n, bits.data()); break;
      case 2: got = modbus_read_input_bits(context, a, n, bits.data()); break;
      case 3: got = modbus_read_registers(context, a, n, registers.data()); break;
      default: got = modbus_read_input_registers(context, a, n, registers.data()); break;
    }
    if (got < 0) return failed(context);
    std::string out = "{\"ok\":true,\"values\":[";
    for (int i = 0; i < got; ++i) {
      if (i > 0) out += ',';
      out += std::to_string(function <= 2 ? bits[static_cast<std::size_t>(i)] : registers[static_cast<std::size_t>(i)]);
    }
    std::printf("%s]}\n", out.c_str());
  } else if (action == "write-registers" || action == "write-coils") {
    const bool coils = action == "write-coils";
    if (!number(argv[5], 0, 65535, address)) return usage();
    std::vector<std::uint16_t> registers;
    std::vector<std::uint8_t> bits;
    for (int i = 6; i < argc; ++i) {
      long value = 0;
      if (!number(argv[i], 0, coils ? 1 : 65535, value)) return usage();
      registers.push_back(static_cast<std::uint16_t>(value));
      bits.push_back(static_cast<std::uint8_t>(value));
    }
    const int a = static_cast<int>(address);
    const int n = static_cast<int>(registers.size());
    const int wrote = coils ? modbus_write_bits(context, a, n, bits.data()) : modbus_write_registers(context, a, n, registers.data());
    if (wrote < 0) return failed(context);
    std::puts("{\"ok\":true}");
  } else {
    modbus_close(context);
    modbus_free(context);
    return usage();
  }
  modbus_close(context);
  modbus_free(context);
  return 0;
}
