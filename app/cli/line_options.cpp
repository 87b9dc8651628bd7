/*
 * Turns the line options a sub-command parsed into the JSON settings object that the session's
 * connect takes. add_to registers the options on a command so that CLI11 writes straight into this
 * struct's fields. After parsing, settings() checks that at most one line was named, splits a
 * HOST[:PORT] through host_and_port, and copies only the serial and timing values that were given.
 * settings_over lays that object over a plan's line, replacing the plan's line whole when a line
 * was named here. Faults the user can fix are thrown as UsageError sentences.
 */
#include "line_options.hpp"

#include <charconv>

#include "cli/usage.hpp"

namespace tolvane::cli {

namespace {

constexpr int MODBUS_TCP_PORT = 502;

// The timing and serial settings that were given, as the session names them.
void add_settings(const LineOptions& options, Json& settings) {
  // Each key is written only when its option was given, so a missing one stays absent and the
  // session's own default applies instead of a zero or an empty value.
  if (options.baud) settings["baud"] = *options.baud;
  if (options.data_bits) settings["dataBits"] = *options.data_bits;
  if (options.parity) settings["parity"] = *options.parity;
  if (options.stop_bits) settings["stopBits"] = *options.stop_bits;
  if (options.timeout_ms) settings["timeoutMs"] = *options.timeout_ms;
  if (options.retries) settings["retries"] = *options.retries;
}

}  // namespace

void LineOptions::add_to(CLI::App& command) {
  auto* group = command.add_option_group("line", "The line (one of them) and its settings");
  group->add_flag("--demo", demo, "the built-in demo line with its six instruments");
  group->add_option("--tcp", tcp, "Modbus TCP to HOST[:PORT] (port 502 when not given)")->type_name("HOST[:PORT]");
  group->add_option("--rtu-tcp", rtu_tcp, "RTU frames over TCP to HOST[:PORT], as to a serial converter")
      ->type_name("HOST[:PORT]");
  group->add_option("--serial", serial, "RTU on the serial port PORT, such as /dev/ttyUSB0")->type_name("PORT");
  group->add_option("--baud", baud, "baud rate of the serial port (9600 when not given)")->type_name("RATE");
  group->add_option("--data-bits", data_bits, "7 or 8 (8 when not given)")->type_name("BITS");
  group->add_option("--parity", parity, "N, E or O (N when not given)")->type_name("N|E|O");
  group->add_option("--stop-bits", stop_bits, "1, 1.5 or 2 (1 when not given)")->type_name("BITS");
  group->add_option("--timeout", timeout_ms, "milliseconds to wait for a reply (1000 when not given)")->type_name("MS");
  group->add_option("--retries", retries, "further attempts after no reply or a garbled one (0 when not given)")
      ->type_name("N");
}

// Only the four line choices count here; serial or timing settings given alone do not name a line.
bool LineOptions::given() const { return demo || !tcp.empty() || !rtu_tcp.empty() || !serial.empty(); }

std::pair<std::string, int> host_and_port(const std::string& text, const std::string& option) {
  std::string host = text;
  std::string port_text;
  // "[::1]:502" for an IPv6 address; otherwise the part after the one colon.
  if (text.starts_with("[")) {
    // For "[::1]:502", close is 4, so the host is the 3 characters from index 1, "::1". Because
    // text[5] is ':', port_text is "502". Without a closing bracket, the host runs to the end and
    // no port is taken.
    const auto close = text.find(']');
    host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') port_text = text.substr(close + 2);
  } else if (const auto colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Reached for "", ":502" or "[]:502", all of which leave no host.
  if (host.empty()) throw UsageError(option + " needs a host name or address, such as " + option + " 192.168.1.10:502.");
  if (port_text.empty()) return {host, MODBUS_TCP_PORT};
  int port = 0;
  // from_chars must consume the whole text, so "502x" and "+502" are refused. "0" and "70000"
  // parse but fail the range check.
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    throw UsageError("The port in " + option + " " + text + " must be a number from 1 to 65535.");
  }
  return {host, port};
}

Json LineOptions::settings() const {
  // Each named line adds 1. With both --demo and --tcp given, named is 2 and the call throws
  // before anything is built.
  const int named = int(demo) + int(!tcp.empty()) + int(!rtu_tcp.empty()) + int(!serial.empty());
  if (named > 1) throw UsageError("Name one line: --demo, --tcp, --rtu-tcp or --serial, not several.");
  Json settings = Json::object();
  if (demo) {
    settings["mode"] = "demo";
  } else if (!tcp.empty() || !rtu_tcp.empty()) {
    // --tcp and --rtu-tcp share the host parsing; plain picks which text is parsed and which
    // option name the errors quote.
    const bool plain = !tcp.empty();
    const auto [host, port] = host_and_port(plain ? tcp : rtu_tcp, plain ? "--tcp" : "--rtu-tcp");
    settings["mode"] = plain ? "tcp" : "rtu-tcp";
    settings["host"] = host;
    settings["tcpPort"] = port;
  } else if (!serial.empty()) {
    settings["mode"] = "serial";
    settings["port"] = serial;
  }
  // With no line named, the object has no "mode" and carries only the settings that were given.
  add_settings(*this, settings);
  return settings;
}

Json LineOptions::settings_over(const Json& plan_line) const {
  // A plan line that is absent or not an object starts the merge from an empty object.
  Json merged = plan_line.is_object() ? plan_line : Json::object();
  // Built before the merge, so two named lines or a bad host throw here even when only the plan's
  // line would be used.
  const Json mine = settings();
  // A line named here replaces the plan's line as a whole; settings alone adjust it.
  if (given()) merged = Json::object();
  for (const auto& [key, value] : mine.items()) merged[key] = value;
  return merged;
}

}  // namespace tolvane::cli
