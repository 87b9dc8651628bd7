#include "simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "protocol/errors.hpp"
#include "protocol/framing.hpp"
#include "protocol/reply.hpp"
#include "protocol/request.hpp"
#include "server/rtu_responder.hpp"
#include "sim_store.hpp"
#include "store.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

constexpr std::size_t WRITES_KEPT = 50;
constexpr std::size_t WRITES_SHOWN = 10;
constexpr std::size_t LOG_SHOWN = 500;
constexpr const char* NOT_NUMBERS = "The simulator settings are not numbers where they should be.";
// Long enough for a burst of writes to be saved once, short enough that a change is on disk
// about half a second later.
constexpr std::chrono::milliseconds SAVE_DELAY{500};

int table_index(const std::string& name) {
  for (std::size_t i = 0; i < TABLES.size(); ++i) {
    if (name == TABLES[i]) return static_cast<int>(i);
  }
  throw BadInput("Unknown table " + quoted_input(name) + ".");
}

// The texts of the simulator's log entries, made from the logged bytes when the log is read.
// A request is described as a typed request made from its unit and PDU; a reply by what it
// carries.
std::string described_request(ByteView unit_and_pdu) {
  if (unit_and_pdu.size() < 2) return "Request";
  return "Slave " + std::to_string(unit_and_pdu[0]) + ": " + raw_request(unit_and_pdu).describe();
}

std::string describe_mbap_request(ByteView frame) {
  if (frame.size() <= MBAP_HEADER_SIZE) return "Request";
  Bytes typed{frame[6]};
  typed.insert(typed.end(), frame.begin() + MBAP_HEADER_SIZE, frame.end());
  return described_request(typed);
}

std::string describe_rtu_request(ByteView frame) {
  return described_request(frame.size() >= 3 ? frame.first(frame.size() - 2) : ByteView());
}

std::string describe_mbap_reply(ByteView frame) {
  return summarize_reply(nullptr, frame.size() > MBAP_HEADER_SIZE ? frame.subspan(MBAP_HEADER_SIZE) : ByteView());
}

std::string describe_rtu_reply(ByteView frame) {
  return summarize_reply(nullptr, frame.size() >= 3 ? frame.subspan(1, frame.size() - 3) : ByteView());
}

int setting_int(const Json& settings, const char* key) {
  const auto value = whole_number(settings.at(key));
  if (!value || *value < INT32_MIN || *value > INT32_MAX) throw BadInput(NOT_NUMBERS);
  return static_cast<int>(*value);
}

}  // namespace

Json SimFaults::as_json() const {
  return {{"delayMs", delay_ms},
          {"dropPercent", drop_percent},
          {"exceptionPercent", exception_percent},
          {"exceptionCode", exception_code},
          {"anyUnit", any_unit}};
}

Json sim_defaults() {
  return {{"mode", "serial"}, {"port", ""},    {"baud", 9600},         {"dataBits", 8}, {"parity", "N"},
          {"stopBits", 1},    {"tcpPort", 502}, {"listen", "0.0.0.0"}, {"unit", 1},     {"size", 1000}};
}

SimDevice::SimDevice(int unit_id, std::size_t table_size, OnWrite on_write)
    : Device(unit_id, "Tolvane simulator",
             [table_size] {
               DeviceOptions o;
               o.coils = o.discrete = o.holding = o.inputs = table_size;
               o.product = "Simulated slave";
               return o;
             }()),
      on_write_(std::move(on_write)) {}

void SimDevice::grow(std::size_t size) {
  if (size <= holding.size()) return;
  coils.resize(size, 0);
  discrete.resize(size, 0);
  holding.resize(size, 0);
  inputs.resize(size, 0);
}

Bytes SimDevice::_handle(ByteView pdu) {
  const int fc = pdu.empty() ? 0 : pdu[0];
  const bool write = fc == WRITE_SINGLE_COIL || fc == WRITE_SINGLE_REGISTER || fc == WRITE_MULTIPLE_COILS ||
                     fc == WRITE_MULTIPLE_REGISTERS || fc == MASK_WRITE_REGISTER || fc == READ_WRITE_MULTIPLE_REGISTERS;
  if (write && pdu.size() >= 3) {
    Pending note{fc == WRITE_SINGLE_COIL || fc == WRITE_MULTIPLE_COILS ? "coils" : "holding", be16(pdu, 1), 1};
    if (fc == READ_WRITE_MULTIPLE_REGISTERS && pdu.size() >= 9) {
      note.address = be16(pdu, 5);
      note.count = be16(pdu, 7);
    } else if ((fc == WRITE_MULTIPLE_COILS || fc == WRITE_MULTIPLE_REGISTERS) && pdu.size() >= 5) {
      note.count = be16(pdu, 3);
    }
    pending_ = note;
  }
  return Device::_handle(pdu);
}

void SimDevice::after_write() {
  if (!pending_) return;
  const Pending note = *pending_;
  pending_.reset();
  if (on_write_) on_write_(note.table, note.address, note.count);
}

SimBus::SimBus(std::shared_ptr<SimDevice> device, Simulator& sim)
    : Bus({device}, LineSettings{}, {0.0, 0.0}), device_(std::move(device)), sim_(sim) {}

std::shared_ptr<Device> SimBus::device_for(int unit) const {
  if (unit == device_->unit) return device_;
  if (sim_.faults()->any_unit && unit >= 1 && unit <= 247) return device_;
  return nullptr;
}

std::optional<Bytes> SimBus::handle_pdu(int unit, ByteView pdu) {
  const auto faults = sim_.faults();  // one snapshot for both tests of this request
  if (unit == 0 || device_for(unit)) sim_._heard(unit, pdu);
  if (unit != 0 && device_for(unit)) {
    if (faults->drop_percent != 0 && uniform(0, 1) * 100 < faults->drop_percent) {
      sim_.count("dropped");
      sim_.log().add("info", "Did not reply (simulated fault)");
      return std::nullopt;
    }
    if (faults->exception_percent != 0 && !pdu.empty() && uniform(0, 1) * 100 < faults->exception_percent) {
      sim_.count("exceptions");
      return Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), static_cast<std::uint8_t>(faults->exception_code & 0xFF)};
    }
  }
  if (unit == 0) {
    // A broadcast write reaches the device; faults and replies do not apply.
    Bus::handle_pdu(0, pdu);
    return std::nullopt;
  }
  if (!device_for(unit)) return std::nullopt;
  Bytes reply = device_->handle(pdu);
  if (!reply.empty() && (reply[0] & 0x80)) sim_.count("exceptions");
  return reply;
}

Simulator::Simulator()
    : faults_(std::make_shared<const SimFaults>()), settings_(sim_defaults()) {
  device_ = std::make_shared<SimDevice>(1, 1000, [this](const std::string& t, int a, int c) { _written(t, a, c); });
}

std::shared_ptr<SimDevice> Simulator::device() {
  std::lock_guard guard(small_);
  return device_;
}

std::size_t Simulator::size() { return device()->size(); }

std::int64_t Simulator::request_seq() {
  std::lock_guard guard(heard_lock_);
  return heard_seq_;
}

std::vector<SimRequest> Simulator::requests_since(std::int64_t seq) {
  std::lock_guard guard(heard_lock_);
  std::vector<SimRequest> since;
  // Numbers are consecutive, so the first one wanted sits at a known place in the list.
  const std::int64_t oldest = heard_seq_ - static_cast<std::int64_t>(heard_.size()) + 1;
  const std::int64_t skip = std::max<std::int64_t>(0, seq + 1 - oldest);
  for (auto it = heard_.begin() + std::min<std::int64_t>(skip, static_cast<std::int64_t>(heard_.size()));
       it != heard_.end(); ++it)
    since.push_back(*it);
  return since;
}

void Simulator::_heard(int unit, ByteView pdu) {
  SimRequest request{0, unit, pdu.empty() ? 0 : pdu[0], 0, 0};
  const auto word = [&](std::size_t at) { return pdu.size() > at + 1 ? (pdu[at] << 8) | pdu[at + 1] : 0; };
  switch (request.function) {
    case 1: case 2: case 3: case 4: case 15: case 16: case 23:
      request.address = word(1);
      request.quantity = word(3);
      break;
    case 5: case 6: case 22:
      request.address = word(1);
      request.quantity = pdu.size() > 2 ? 1 : 0;
      break;
    default:
      break;
  }
  std::lock_guard guard(heard_lock_);
  request.seq = ++heard_seq_;
  heard_.push_back(request);
  if (heard_.size() > SIM_REQUESTS_KEPT) heard_.pop_front();
}

std::int64_t Simulator::version() {
  std::lock_guard guard(small_);
  return version_;
}

void Simulator::count(const std::string& key) {
  if (key == "requests") {
    ++requests_;
  } else if (key == "replies") {
    ++replies_;
  } else if (key == "exceptions") {
    ++exceptions_;
  } else if (key == "dropped") {
    ++dropped_;
  } else if (key == "ignored") {
    ++ignored_;
  } else {
    std::lock_guard guard(small_);
    other_counts_[key] = other_counts_.value(key, 0) + 1;
  }
}

Json Simulator::counters() {
  Json counts = {{"requests", requests_.load()},
                 {"replies", replies_.load()},
                 {"exceptions", exceptions_.load()},
                 {"dropped", dropped_.load()},
                 {"ignored", ignored_.load()}};
  std::lock_guard guard(small_);
  for (const auto& [key, value] : other_counts_.items()) counts[key] = value;
  return counts;
}

void Simulator::fail_start(const std::string& error, const std::string& hint) {
  {
    std::lock_guard guard(small_);
    status_ = "stopped";
    error_ = error;
    hint_ = hint;
  }
  throw TransportError(error, hint);
}

Json checked_sim_settings(Json settings, const Json& raw) {
  if (raw.is_object()) {
    const Json defaults = sim_defaults();  // items() refers into it: keep it alive
    for (const auto& [key, value] : defaults.items()) {
      if (raw.contains(key)) settings[key] = raw[key];
    }
  }
  const int unit = setting_int(settings, "unit");
  const int size = setting_int(settings, "size");
  const int baud = setting_int(settings, "baud");
  const int tcp_port = setting_int(settings, "tcpPort");
  const int data_bits = setting_int(settings, "dataBits");
  const std::optional<std::int64_t> stop_bits = whole_number(settings["stopBits"]);
  if (!stop_bits) throw BadInput(NOT_NUMBERS);
  settings["unit"] = unit;
  settings["size"] = size;
  settings["baud"] = baud;
  settings["tcpPort"] = tcp_port;
  settings["dataBits"] = data_bits;
  // Only two places to listen exist; whatever else was sent is not kept to be sent back.
  settings["listen"] = settings["listen"] == "127.0.0.1" ? "127.0.0.1" : "0.0.0.0";
  settings["stopBits"] = *stop_bits == 2 ? 2 : 1;
  if (unit < 1 || unit > 247) throw BadInput("The slave ID must be between 1 and 247.");
  if (size < 1 || size > 65536) throw BadInput("Each table holds 1 to 65536 addresses.");
  const Json& mode_value = settings["mode"];
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
  if (mode != "serial" && mode != "tcp" && mode != "rtu-tcp") throw BadInput("Unknown simulator type.");
  const Json& parity_value = settings["parity"];
  const std::string parity = parity_value.is_string() ? parity_value.get<std::string>() : "";
  if (parity != "N" && parity != "E" && parity != "O") throw BadInput("Parity must be N, E or O.");
  if (mode != "serial" && (tcp_port < 1 || tcp_port > 65535)) {
    throw BadInput("The TCP port must be between 1 and 65535.");
  }
  const std::string port = setting_text(settings["port"]);
  check_port_name(port);
  settings["port"] = port;
  return settings;
}

SimFaults merged_faults(SimFaults next, const Json& raw) {
  if (!raw.is_object()) return next;
  if (raw.contains("delayMs")) {
    const auto value = whole_number(raw["delayMs"]);
    if (!value) throw BadInput("delayMs must be a number.");
    next.delay_ms = static_cast<int>(std::clamp<std::int64_t>(*value, 0, 10000));
  }
  for (const auto& [key, field] : {std::pair{"dropPercent", &SimFaults::drop_percent},
                                   std::pair{"exceptionPercent", &SimFaults::exception_percent}}) {
    if (!raw.contains(key)) continue;
    const auto value = decimal_number(raw[key]);
    if (!value) throw BadInput(std::string(key) + " must be a number.");
    next.*field = std::clamp(*value, 0.0, 100.0);
  }
  if (raw.contains("exceptionCode")) {
    const auto value = whole_number(raw["exceptionCode"]);
    if (!value) throw BadInput("exceptionCode must be a number.");
    next.exception_code = static_cast<int>(std::clamp<std::int64_t>(*value, 1, 255));
  }
  if (raw.contains("anyUnit")) {
    next.any_unit = truthy(raw["anyUnit"]);
  }
  return next;
}

void Simulator::start(const Json& raw) {
  Json settings;
  {
    std::lock_guard guard(small_);
    settings = settings_;
  }
  settings = checked_sim_settings(std::move(settings), raw);
  const int unit = settings["unit"].get<int>();
  const int size = settings["size"].get<int>();
  const int baud = settings["baud"].get<int>();
  const int tcp_port = settings["tcpPort"].get<int>();
  const int stop_bits = settings["stopBits"].get<int>();
  const std::string mode = settings["mode"].get<std::string>();
  const std::string parity = settings["parity"].get<std::string>();
  const std::string port = settings["port"].get<std::string>();

  std::lock_guard run_lock(lock_);
  _shutdown();
  {
    std::lock_guard guard(small_);
    accept_error_.clear();
    accept_hint_.clear();
  }
  auto current = device();
  if (static_cast<std::size_t>(size) != current->size()) {
    current = std::make_shared<SimDevice>(unit, static_cast<std::size_t>(size),
                                          [this](const std::string& t, int a, int c) { _written(t, a, c); });
    std::lock_guard guard(small_);
    device_ = current;
    ++version_;
  }
  {
    std::lock_guard device_lock(current->lock);
    current->unit = unit;
  }
  bus_ = std::make_shared<SimBus>(current, *this);
  bus_->reply_delay = faults()->delay_ms / 1000.0;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  mbap_ = mode == "tcp";
  {
    std::lock_guard guard(small_);
    settings_ = settings;
  }
  changed();

  std::string label;
  if (mode == "serial") {
    if (port.empty()) fail_start("Pick a COM port for the simulator.", "It needs a port of its own - not the one the tester connects on.");
    auto transport = std::make_shared<SerialTransport>(port, baud, 8, parity[0], static_cast<double>(stop_bits));
    try {
      transport->open();
    } catch (const TransportError& error) {
      fail_start(error.what(), error.hint());
    }
    transport_ = transport;
    std::thread([this, transport, bus = bus_, stop = stop_] { run_serial(transport, bus, stop); }).detach();
    label = port + " \u00b7 " + std::to_string(baud) + " 8" + parity + stop_bits_text(stop_bits);
  } else {
    const bool local = settings["listen"] == "127.0.0.1";
    try {
      server_ = std::make_unique<TcpServer>(
          bus_, local ? "127.0.0.1" : "0.0.0.0", tcp_port, mode == "tcp" ? "tcp" : "rtu",
          [this](const std::string& k, const std::string& t, ByteView d) { _event(k, t, d); },
          [this](const std::string& reason, const std::string& hint) { _accepting(reason, hint); });
    } catch (const std::system_error&) {
      fail_start("Port " + std::to_string(tcp_port) + " is already in use on this PC.",
                 "Another program is listening there. Pick another port.");
    }
    label = "TCP port " + std::to_string(tcp_port) + " on " + (local ? "this PC only" : "the network") + " (" +
            (mode == "tcp" ? "Modbus TCP" : "RTU over TCP") + ")";
  }
  {
    std::lock_guard guard(small_);
    status_ = "running";
    error_.clear();
    hint_.clear();
    label_ = label;
  }
  log_.add("info", "Simulating slave " + std::to_string(unit) + " on " + label);
}

void Simulator::run_serial(std::shared_ptr<SerialTransport> transport, std::shared_ptr<SimBus> bus,
                           std::shared_ptr<std::atomic<bool>> stop) {
  try {
    TransportStream stream(*transport);
    RtuResponder(stream, *bus, [this](const std::string& k, const std::string& t, ByteView d) { _event(k, t, d); })
        .serve(*stop);
  } catch (const TransportError& error) {
    std::lock_guard run_lock(lock_);
    if (*stop) return;  // the line was closed on purpose
    {
      std::lock_guard guard(small_);
      status_ = "stopped";
      error_ = error.what();
      hint_ = error.hint();
    }
    log_.add("error", std::string("Simulator stopped: ") + error.what());
    _shutdown();
  } catch (...) {
    // The run ends; nothing else on this thread may throw past it.
  }
}

void Simulator::_shutdown() {
  if (stop_) *stop_ = true;
  if (transport_) {
    // A moment for the responder to leave its read; close() would wake it anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transport_->close();
    transport_.reset();
  }
  if (server_) {
    server_->close();
    server_.reset();
  }
}

void Simulator::stop() {
  std::lock_guard run_lock(lock_);
  std::string was;
  {
    std::lock_guard guard(small_);
    was = status_;
  }
  _shutdown();
  {
    std::lock_guard guard(small_);
    status_ = "stopped";
    accept_error_.clear();
    accept_hint_.clear();
  }
  if (was == "running") log_.add("info", "Simulator stopped");
}

void Simulator::set_faults(const Json& raw) {
  const SimFaults next = merged_faults(*faults(), raw);
  faults_.store(std::make_shared<const SimFaults>(next));
  changed();
  std::lock_guard run_lock(lock_);
  if (bus_) bus_->reply_delay = next.delay_ms / 1000.0;
}

std::vector<int> Simulator::read(const std::string& table, std::int64_t start, std::int64_t count) {
  const int index = table_index(table);
  const auto dev = device();
  std::lock_guard device_lock(dev->lock);
  const auto size = static_cast<std::int64_t>(dev->size());
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, size);
  const std::int64_t to = count < 0 ? from : std::min(size, from + count);
  std::vector<int> values;
  for (std::int64_t i = from; i < to; ++i) {
    const auto at = static_cast<std::size_t>(i);
    switch (index) {
      case 0: values.push_back(dev->coils[at]); break;
      case 1: values.push_back(dev->discrete[at]); break;
      case 2: values.push_back(dev->holding[at]); break;
      default: values.push_back(dev->inputs[at]); break;
    }
  }
  return values;
}

void Simulator::write(const std::string& table, std::int64_t address, const std::vector<std::int64_t>& values) {
  const int index = table_index(table);
  const auto dev = device();
  {
    std::lock_guard device_lock(dev->lock);
    const auto size = static_cast<std::int64_t>(dev->size());
    if (address < 0 || address + static_cast<std::int64_t>(values.size()) > size) {
      throw BadInput("That is past the end of the table (" + std::to_string(size) + " addresses).");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto at = static_cast<std::size_t>(address) + i;
      const auto bit = static_cast<std::uint8_t>(values[i] != 0 ? 1 : 0);
      const auto word = static_cast<std::uint16_t>(values[i] & 0xFFFF);
      switch (index) {
        case 0: dev->coils[at] = bit; break;
        case 1: dev->discrete[at] = bit; break;
        case 2: dev->holding[at] = word; break;
        default: dev->inputs[at] = word; break;
      }
    }
  }
  changed();
  std::lock_guard guard(small_);
  ++version_;
}

std::size_t Simulator::fill(const std::string& map, const std::vector<SimValues>& stretches) {
  constexpr std::int64_t TABLE_SIZE_MAX = 65536;
  std::int64_t needed = 0;
  // Every stretch is checked before any is put, so that a refusal changes nothing.
  for (const SimValues& stretch : stretches) {
    table_index(stretch.table);  // throws for an unknown table
    const std::int64_t end = stretch.address + static_cast<std::int64_t>(stretch.values.size());
    if (stretch.address < 0 || end > TABLE_SIZE_MAX) {
      throw BadInput("That is past the end of the table (" + std::to_string(TABLE_SIZE_MAX) + " addresses).");
    }
    needed = std::max(needed, end);
  }
  // Held so that a start does not replace the device between the fill and the size setting.
  std::lock_guard run_lock(lock_);
  const auto dev = device();
  std::size_t table_size = 0;
  bool grown = false;
  {
    std::lock_guard device_lock(dev->lock);
    grown = static_cast<std::size_t>(needed) > dev->holding.size();
    dev->grow(static_cast<std::size_t>(needed));
    table_size = dev->holding.size();
    for (const SimValues& stretch : stretches) {
      const int index = table_index(stretch.table);
      for (std::size_t i = 0; i < stretch.values.size(); ++i) {
        const auto at = static_cast<std::size_t>(stretch.address) + i;
        const int value = stretch.values[i];
        const auto bit = static_cast<std::uint8_t>(value != 0 ? 1 : 0);
        const auto word = static_cast<std::uint16_t>(value & 0xFFFF);
        switch (index) {
          case 0: dev->coils[at] = bit; break;
          case 1: dev->discrete[at] = bit; break;
          case 2: dev->holding[at] = word; break;
          default: dev->inputs[at] = word; break;
        }
      }
    }
  }
  {
    std::lock_guard guard(small_);
    settings_["size"] = table_size;
    map_ = map;
    ++version_;
  }
  changed();
  log_.add("info", "Tables filled from the map '" + map + "'" +
                       (grown ? ", grown to " + std::to_string(table_size) + " addresses to hold it" : std::string()));
  return table_size;
}

std::string Simulator::map() {
  std::lock_guard guard(small_);
  return map_;
}

void Simulator::set_map(const std::string& map) {
  {
    std::lock_guard guard(small_);
    if (map_ == map) return;
    map_ = map;
  }
  changed();
}

void Simulator::clear() {
  const auto dev = device();
  {
    std::lock_guard device_lock(dev->lock);
    std::fill(dev->coils.begin(), dev->coils.end(), 0);
    std::fill(dev->discrete.begin(), dev->discrete.end(), 0);
    std::fill(dev->holding.begin(), dev->holding.end(), 0);
    std::fill(dev->inputs.begin(), dev->inputs.end(), 0);
  }
  changed();
  std::lock_guard guard(small_);
  ++version_;
}

Json Simulator::state(std::int64_t seen) {
  const auto [entries, newest] = log_.since(seen, LOG_SHOWN);
  Json log = Json::array();
  for (const auto& entry : entries) log.push_back(entry.as_json());
  const auto size_now = size();
  const Json faults_now = faults()->as_json();
  Json stats = counters();
  std::lock_guard guard(small_);
  Json writes = Json::array();
  for (std::size_t i = 0; i < writes_.size() && i < WRITES_SHOWN; ++i) writes.push_back(writes_[i]);
  const bool running = status_ == "running";
  const bool refusing = running && !accept_error_.empty();
  return {{"status", status_}, {"label", label_},
          {"error", refusing ? accept_error_ : error_}, {"hint", refusing ? accept_hint_ : hint_},
          {"accepting", running && !refusing},
          {"settings", settings_}, {"map", map_.empty() ? Json() : Json(map_)},
          {"faults", faults_now}, {"stats", std::move(stats)}, {"version", version_},
          {"writes", std::move(writes)}, {"size", size_now}, {"log", std::move(log)}, {"logSeq", newest},
          {"logReset", seen > newest}};
}

Json Simulator::summary() {
  const std::int64_t requests = requests_;
  std::lock_guard guard(small_);
  return {{"status", status_}, {"label", label_}, {"requests", requests}};
}

void Simulator::_event(const std::string& kind, const std::string& text, ByteView data) {
  // Counted and logged as bytes: the words are made only for the entries a page reads.
  const bool mbap = mbap_;
  if (kind == "rx") {
    ++requests_;
    log_.add("rx", mbap ? describe_mbap_request : describe_rtu_request, data);
  } else if (kind == "tx") {
    ++replies_;
    log_.add("tx", mbap ? describe_mbap_reply : describe_rtu_reply, data);
  } else if (kind == "info") {
    log_.add("info", text, data);
  } else {
    // Bytes that pile up without a pause are thrown away like a damaged request; a request
    // cut short by a pause is only logged.
    if (text.find("bad CRC") != std::string::npos || text.find(OVERFLOW_EVENT) != std::string::npos) ++ignored_;
    log_.add("error", text, data);
  }
}

void Simulator::_accepting(const std::string& reason, const std::string& hint) {
  std::lock_guard guard(small_);
  accept_error_ = reason.empty() ? "" : "The simulator cannot take new connections: " + reason + ".";
  accept_hint_ = hint;
}

void Simulator::_written(const std::string& table, int address, int count) {
  changed();
  std::lock_guard guard(small_);
  ++version_;
  writes_.push_front({{"table", table}, {"address", address}, {"count", count}, {"t", wall_seconds()}});
  if (writes_.size() > WRITES_KEPT) writes_.pop_back();
}

Simulator::Simulator(const std::filesystem::path& folder) : Simulator() {
  folder_ = folder;
  const sim_store::Loaded loaded = sim_store::load(folder);
  if (loaded.kept) {
    restore(*loaded.kept);
    log_.add("info", std::string("Settings, faults and tables of the last run restored from ") + sim_store::SIM_FILE);
  } else if (loaded.set_aside) {
    log_.add("error", std::string(sim_store::SIM_FILE) + " could not be read: it was set aside as " +
                          sim_store::DAMAGED_SIM_FILE + ", and the simulator starts from its defaults.");
  }
  saver_ = std::make_unique<sim_store::SaveLater>([this] { return save(); }, SAVE_DELAY);
}

Simulator::~Simulator() {
  if (!saver_) return;
  saver_->flush();
  saver_.reset();
}

void Simulator::restore(const sim_store::Kept& kept) {
  const int unit = kept.settings["unit"].get<int>();
  auto restored = std::make_shared<SimDevice>(unit, kept.tables[0].size(),
                                              [this](const std::string& t, int a, int c) { _written(t, a, c); });
  {
    std::lock_guard device_lock(restored->lock);
    restored->coils.assign(kept.tables[0].begin(), kept.tables[0].end());
    restored->discrete.assign(kept.tables[1].begin(), kept.tables[1].end());
    restored->holding.assign(kept.tables[2].begin(), kept.tables[2].end());
    restored->inputs.assign(kept.tables[3].begin(), kept.tables[3].end());
  }
  faults_.store(std::make_shared<const SimFaults>(kept.faults));
  std::lock_guard guard(small_);
  settings_ = kept.settings;
  map_ = kept.map;
  device_ = std::move(restored);
}

void Simulator::changed() {
  if (saver_) saver_->changed();
}

void Simulator::flush() {
  if (saver_) saver_->flush();
}

bool Simulator::save() {
  sim_store::Kept kept;
  std::shared_ptr<SimDevice> dev;
  {
    std::lock_guard guard(small_);
    kept.settings = settings_;
    kept.map = map_;
    dev = device_;
  }
  kept.faults = *faults();
  {
    std::lock_guard device_lock(dev->lock);
    kept.tables = {sim_store::Table(dev->coils.begin(), dev->coils.end()),
                   sim_store::Table(dev->discrete.begin(), dev->discrete.end()),
                   sim_store::Table(dev->holding.begin(), dev->holding.end()),
                   sim_store::Table(dev->inputs.begin(), dev->inputs.end())};
    // The tables' own length, should a restart or a fill have changed it after the settings
    // were copied: the file always reads back.
    kept.settings["size"] = dev->holding.size();
  }
  try {
    sim_store::save(*folder_, kept);
  } catch (const std::exception& error) {
    if (!save_failed_.exchange(true)) {
      const auto* system = dynamic_cast<const std::system_error*>(&error);
      log_.add("error", std::string("Could not save the simulator's tables in ") + sim_store::SIM_FILE + ": " +
                            (system ? system->code().message() : error.what()));
    }
    return false;
  }
  if (save_failed_.exchange(false)) log_.add("info", std::string("The simulator's tables are saved again in ") + sim_store::SIM_FILE);
  return true;
}

Simulator& simulator() {
  static Simulator* const the_simulator = [] {
    try {
      return new Simulator(store::data_dir());
    } catch (const std::exception&) {
      return new Simulator();  // no data folder to be had: it keeps nothing
    }
  }();
  return *the_simulator;
}

}  // namespace tolvane
