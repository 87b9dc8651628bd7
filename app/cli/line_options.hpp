#pragma once

// The line options shared by the sub-commands: which line (--demo, --tcp HOST[:PORT],
// --rtu-tcp HOST[:PORT], --serial PORT) and its settings (--baud, --data-bits, --parity,
// --stop-bits, --timeout MS, --retries N), turned into the line settings' keys that the
// session's connect takes. Only what was given is set; the session's defaults fill the rest.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace tolvane::cli {

struct LineOptions {
  bool demo = false;
  std::string tcp;
  std::string rtu_tcp;
  std::string serial;
  std::optional<int> baud;
  std::optional<int> data_bits;
  std::optional<std::string> parity;
  std::optional<double> stop_bits;
  std::optional<int> timeout_ms;
  std::optional<int> retries;

  // Adds the options to `command`, writing into this object.
  void add_to(CLI::App& command);
  // True when a line was named.
  bool given() const;
  // The settings for Session::connect ({"mode", "host", "tcpPort", "port", "baud", ...}).
  // Throws UsageError when two lines are named or a host is malformed.
  Json settings() const;
  // The settings laid over `plan_line` (a plan's line), the command line's winning.
  Json settings_over(const Json& plan_line) const;
};

// "HOST[:PORT]" as the host and the port (502 when not given). Throws UsageError for a port
// that is not a number from 1 to 65535.
std::pair<std::string, int> host_and_port(const std::string& text, const std::string& option);

}  // namespace tolvane::cli
