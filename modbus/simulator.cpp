/*
 * Runs the slave simulator, a server of one or more plant devices that answers Modbus requests on
 * a serial port or a TCP listener. Simulator holds the settings, the fault snapshot, the devices
 * and the run state. start() builds a SimBus and then either a serial thread running an
 * RtuResponder or a TcpServer, and each of them hands requests to that bus. SimBus looks the unit
 * up in the published SimRoutes, applies server-wide and per-device faults and rules, and lets the
 * SimDevice answer; the device notes its writes so the simulator can list them and bump version_.
 * lock_ serialises runs and device-list changes, small_ guards the plain state, and routes_ and
 * faults_ are swapped whole so that each request reads one consistent snapshot.
 */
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
#include "plant/plant_config.hpp"
#include "plant/plant_device.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

// At most WRITES_KEPT recent writes are kept in writes_, newest first. state() shows only the
// first WRITES_SHOWN of them and at most LOG_SHOWN log entries per read.
constexpr std::size_t WRITES_KEPT = 50;
constexpr std::size_t WRITES_SHOWN = 10;
constexpr std::size_t LOG_SHOWN = 500;
// Thrown by setting_int and by the stopBits check when a numeric setting does not read as a whole
// number that fits an int.
constexpr const char* NOT_NUMBERS = "The simulator settings are not numbers where they should be.";

// Maps a table name to its place in TABLES, the index every table call here uses; fill() treats 0
// and 1 as bit tables and 2 and 3 as word tables. An unknown name throws BadInput, so callers may
// call it just to check a name.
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
  // Fewer than two bytes cannot hold both a unit and a function code, so only a generic label is
  // given.
  if (unit_and_pdu.size() < 2) return "Request";
  return "Slave " + std::to_string(unit_and_pdu[0]) + ": " + raw_request(unit_and_pdu).describe();
}

// Byte 6 of the Modbus TCP header is the unit identifier. It is put in front of the PDU that
// follows the header, so the request is described like an RTU unit and PDU. A frame no longer than
// the header has no PDU.
std::string describe_mbap_request(ByteView frame) {
  if (frame.size() <= MBAP_HEADER_SIZE) return "Request";
  Bytes typed{frame[6]};
  typed.insert(typed.end(), frame.begin() + MBAP_HEADER_SIZE, frame.end());
  return described_request(typed);
}

// Drops the two trailing CRC bytes. A frame of fewer than three bytes gives an empty view, which
// described_request labels "Request".
std::string describe_rtu_request(ByteView frame) {
  return described_request(frame.size() >= 3 ? frame.first(frame.size() - 2) : ByteView());
}

// Summarizes only the PDU after the MBAP header; a frame that holds the header alone gives an
// empty view.
std::string describe_mbap_reply(ByteView frame) {
  return summarize_reply(nullptr, frame.size() > MBAP_HEADER_SIZE ? frame.subspan(MBAP_HEADER_SIZE) : ByteView());
}

// Skips the unit byte and the two CRC bytes. For example, the seven-byte frame [unit, 03, 02, hi,
// lo, crc, crc] yields the four bytes from 03 to lo.
std::string describe_rtu_reply(ByteView frame) {
  return summarize_reply(nullptr, frame.size() >= 3 ? frame.subspan(1, frame.size() - 3) : ByteView());
}

// Runs `f` when it goes out of scope: for what must happen after the locks taken later in the
// same scope are released.
template <typename F>
struct OnLeaving {
  // Locals are destroyed in reverse order, so declaring one of these before a lock guard makes f
  // run after that lock is released.
  F f;
  ~OnLeaving() { f(); }
};
template <typename F>
OnLeaving(F) -> OnLeaving<F>;

// Reads unit under the device's own lock, because start, set_line and the device-list changes
// write it while requests read it.
int unit_of(Device& device) {
  std::lock_guard guard(device.lock);
  return device.unit;
}

// The value is bounded to int range before the cast, so the cast never wraps; a non-number or an
// out-of-range number throws NOT_NUMBERS.
int setting_int(const Json& settings, const char* key) {
  const auto value = whole_number(settings.at(key));
  if (!value || *value < INT32_MIN || *value > INT32_MAX) throw BadInput(NOT_NUMBERS);
  return static_cast<int>(*value);
}

}  // namespace

// The fault settings under the page's key names; a null rule set reads as an empty list.
Json SimFaults::as_json() const {
  return {{"delayMs", delay_ms},
          {"dropPercent", drop_percent},
          {"exceptionPercent", exception_percent},
          {"exceptionCode", exception_code},
          {"anyUnit", any_unit},
          {"rules", rules ? faults::rules_json(rules->rules()) : Json::array()}};
}

// One {matched, fired} pair per rule, in the order the rule set's counters come. The list is empty
// when there are no rules.
Json SimFaults::rule_counts() const {
  Json out = Json::array();
  if (!rules) return out;
  for (const faults::RuleCount& count : rules->counters()) out.push_back({{"matched", count.matched}, {"fired", count.fired}});
  return out;
}

// Writes the connection limits into an existing settings object; refuse_beyond is shown as
// "refuse" or "evict".
void SimConnections::put_into(Json& out) const {
  out["maxClients"] = max_clients;
  out["beyondMax"] = refuse_beyond ? "refuse" : "evict";
  out["idleCloseMs"] = idle_close_ms;
  out["refuseFromMs"] = refuse_from_ms;
  out["refuseToMs"] = refuse_to_ms;
}

// The millisecond settings become seconds for the server; for example, idle_close_ms 30000 gives
// idle_close_s 30.0.
ConnectionRules SimConnections::server_rules() const {
  ConnectionRules rules;
  rules.max_clients = static_cast<std::size_t>(max_clients);
  rules.beyond_max = refuse_beyond ? BeyondMax::refuse : BeyondMax::evict;
  rules.idle_close_s = idle_close_ms / 1000.0;
  rules.refuse_from_s = refuse_from_ms / 1000.0;
  rules.refuse_to_s = refuse_to_ms / 1000.0;
  return rules;
}

// Bounding refuse_to_ms by the maximum and then requiring refuse_to_ms not to be below
// refuse_from_ms also bounds refuse_from_ms from above.
void SimConnections::check() const {
  if (max_clients < 1 || max_clients > static_cast<int>(MAX_CLIENTS)) {
    throw BadInput("maxClients must be between 1 and " + std::to_string(MAX_CLIENTS) + ".");
  }
  if (idle_close_ms < 0 || idle_close_ms > CONNECTION_MS_MAX || refuse_from_ms < 0 || refuse_to_ms > CONNECTION_MS_MAX) {
    throw BadInput("idleCloseMs, refuseFromMs and refuseToMs must be between 0 and " + std::to_string(CONNECTION_MS_MAX) + ".");
  }
  if (refuse_to_ms < refuse_from_ms) throw BadInput("refuseToMs must not come before refuseFromMs.");
}

// These ten keys are also the only keys checked_sim_settings takes from its input. size is the
// length of each of the four tables.
Json sim_defaults() {
  return {{"mode", "serial"}, {"port", ""},    {"baud", 9600},         {"dataBits", 8}, {"parity", "N"},
          {"stopBits", 1},    {"tcpPort", 502}, {"listen", "0.0.0.0"}, {"unit", 1},     {"size", 1000}};
}

// Each of the four tables starts table_size addresses long.
SimDevice::SimDevice(int unit_id, std::size_t table_size, OnWrite on_write, MonotonicClock clock)
    : Device(unit_id, "Tolvane simulator",
             [table_size, &clock] {
               DeviceOptions o;
               o.coils = o.discrete = o.holding = o.inputs = table_size;
               o.product = "Simulated slave";
               o.clock = std::move(clock);
               return o;
             }()),
      on_write_(std::move(on_write)) {}

// Only ever grows, and grows all four tables together, taking holding's length as the current
// size. New addresses hold 0, and a size that is not larger does nothing.
void SimDevice::grow(std::size_t size) {
  if (size <= holding.size()) return;
  coils.resize(size, 0);
  discrete.resize(size, 0);
  holding.resize(size, 0);
  inputs.resize(size, 0);
}

// Notes the table and the range a write request targets before the device handles it; after_write
// later turns the note into a report. FC 23 takes its write range from bytes 5-8, not from the
// read range in bytes 1-4. Multiple writes carry their count in bytes 3-4, so FC 16 with bytes 00
// 64 00 03 gives holding, address 100, count 3. Coil writes go to "coils" and every other write to
// "holding".
Bytes SimDevice::_handle(ByteView pdu) {
  const int fc = pdu.empty() ? 0 : pdu[0];
  const bool write = fc == WRITE_SINGLE_COIL || fc == WRITE_SINGLE_REGISTER || fc == WRITE_MULTIPLE_COILS ||
                     fc == WRITE_MULTIPLE_REGISTERS || fc == MASK_WRITE_REGISTER || fc == READ_WRITE_MULTIPLE_REGISTERS;
  // Three bytes are the least that hold a start address; a shorter write request leaves no note
  // and goes to the device as it is.
  if (write && pdu.size() >= 3) {
    SimWrite note{fc == WRITE_SINGLE_COIL || fc == WRITE_MULTIPLE_COILS ? "coils" : "holding", be16(pdu, 1), 1};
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

// Consumes the note from _handle once. When on_write_ is set, the note goes straight to it and is
// not queued, so take_written then has nothing to return.
void SimDevice::after_write() {
  if (!pending_) return;
  SimWrite note = std::move(*pending_);
  pending_.reset();
  if (on_write_) {
    on_write_(note.table, note.address, note.count);
    return;
  }
  written_.push_back(std::move(note));
  has_written_ = true;
}

// The flag lets a caller skip the device lock when nothing was written. Otherwise the queued notes
// are swapped out under the lock, which leaves the queue empty.
std::vector<SimWrite> SimDevice::take_written() {
  if (!has_written_) return {};
  std::lock_guard guard(lock);
  has_written_ = false;
  return std::exchange(written_, {});
}

// Builds one immutable routing snapshot from the device list. A device whose plant profile is off
// gets no route, while a device that is not a PlantDevice counts as on. When two devices share a
// unit, the earlier one keeps by_unit. only is set when the list holds exactly one device and that
// device is on.
std::shared_ptr<const SimRoutes> SimRoutes::over(const std::vector<std::shared_ptr<SimDevice>>& devices) {
  auto routes = std::make_shared<SimRoutes>();
  std::size_t count = 0;
  for (const auto& device : devices) {
    Route route{device, dynamic_cast<plant::PlantDevice*>(device.get())};
    const bool on = !route.plant || route.plant->profile()->on;
    // count++ == 0 holds only for the first listed device, so a first device that is off leaves
    // first empty rather than passing the role on.
    if (count++ == 0 && on) routes->first = route;
    if (!on) continue;
    int unit = 0;
    {
      std::lock_guard guard(device->lock);
      unit = device->unit;
    }
    if (unit >= 1 && unit <= 255 && !routes->by_unit[static_cast<std::size_t>(unit)].device) {
      routes->by_unit[static_cast<std::size_t>(unit)] = route;
    }
    routes->on.push_back(std::move(route));
  }
  if (devices.size() == 1 && routes->on.size() == 1) {
    std::lock_guard guard(devices.front()->lock);
    routes->only = devices.front()->unit;
  }
  return routes;
}

// The exact unit is tried first; with any_unit, any other unit from 1 to 247 goes to first. Unit
// 0, units 248 to 255 without an exact route, and an empty first all give the static empty route,
// whose device is null. For example, with devices 1 and 5 and any_unit on, unit 5 reaches device
// 5, unit 9 reaches device 1, and unit 250 reaches nobody.
const SimRoutes::Route& SimRoutes::answering(int unit, bool any_unit) const {
  static const Route nobody;
  if (unit >= 1 && unit <= 255 && by_unit[static_cast<std::size_t>(unit)].device) return by_unit[static_cast<std::size_t>(unit)];
  if (any_unit && unit >= 1 && unit <= 247) return first;
  return nobody;
}

// A bus over one fixed device: its routes never follow the simulator's device list.
SimBus::SimBus(std::shared_ptr<SimDevice> device, Simulator& sim)
    : Bus({}, LineSettings{}, {0.0, 0.0}), fixed_(SimRoutes::over({std::move(device)})), sim_(sim) {}

// Without a fixed device, the bus reads the simulator's current routes on every call.
SimBus::SimBus(Simulator& sim) : Bus({}, LineSettings{}, {0.0, 0.0}), sim_(sim) {}

// Returns a shared snapshot, so a request that holds it keeps one view even if the routes are
// published again meanwhile.
std::shared_ptr<const SimRoutes> SimBus::routes() const { return fixed_ ? fixed_ : sim_.routes(); }

std::shared_ptr<Device> SimBus::device_for(int unit) const {
  return routes()->answering(unit, sim_.faults()->any_unit).device;
}

std::optional<int> SimBus::only_unit() const { return routes()->only; }

// A bus over a fixed device always reports true here; otherwise it follows the simulator's gateway
// setting.
bool SimBus::gateway() const { return fixed_ || sim_.gateway(); }

// Adds the answering plant device's own fault delay to the server-wide delay; for example, a
// reply_delay of 0.05 s and a device delay_ms of 200 give 0.25 s. Units that nobody answers, and
// devices that are not plant devices, get the server delay alone.
double SimBus::reply_delay_for(int unit) const {
  const double server = reply_delay;
  const auto routes = this->routes();
  const SimRoutes::Route& route = routes->answering(unit, sim_.faults()->any_unit);
  return route.plant ? server + route.plant->profile()->faults.delay_ms / 1000.0 : server;
}

namespace {

// A request as the list of requests heard keeps it (seq not yet given): the range a function
// touches, 0 and 0 for one without a range.
SimRequest request_of(int unit, ByteView pdu) {
  // seq stays 0 here; _heard gives it a number.
  SimRequest request{0, unit, pdu.empty() ? 0 : pdu[0], 0, 0};
  // Reads a big-endian 16-bit field, or gives 0 when the PDU is too short to hold it.
  const auto word = [&](std::size_t at) { return pdu.size() > at + 1 ? (pdu[at] << 8) | pdu[at + 1] : 0; };
  switch (request.function) {
    // Reads, multiple writes and FC 23 carry their address and quantity in bytes 1-4; for FC 23
    // that is the read range.
    case 1: case 2: case 3: case 4: case 15: case 16: case 23:
      request.address = word(1);
      request.quantity = word(3);
      break;
    // Single writes and mask write touch one address; quantity becomes 1 once the PDU has at least
    // three bytes.
    case 5: case 6: case 22:
      request.address = word(1);
      request.quantity = pdu.size() > 2 ? 1 : 0;
      break;
    default:
      break;
  }
  return request;
}

// The request as a fault rule selects it.
faults::RequestInfo rule_view(int unit, ByteView pdu) {
  // A request with quantity 0 is given no range for the rules to match.
  const SimRequest request = request_of(unit, pdu);
  faults::RequestInfo info{unit, request.function, std::nullopt};
  if (request.quantity > 0) info.range = std::pair{request.address, request.quantity};
  return info;
}

enum class Struck { none, dropped, exception };

// What the faults make of one request: drawn anew for each.
Struck strike(const SimFaults& faults, ByteView pdu) {
  // Drop is tried before exception, and each takes a draw of its own; a percentage of 0 skips its
  // draw. A request is dropped when uniform(0, 1) times 100 falls below drop_percent, so at 10
  // percent a draw of 0.07 drops it.
  if (faults.drop_percent != 0 && uniform(0, 1) * 100 < faults.drop_percent) return Struck::dropped;
  // An exception reply echoes the function code, so an empty PDU is never turned into one.
  if (faults.exception_percent != 0 && !pdu.empty() && uniform(0, 1) * 100 < faults.exception_percent) return Struck::exception;
  return Struck::none;
}

}  // namespace

// Each device that is on handles the request in list order, and each one's writes are reported
// under its own unit. A broadcast never gets a reply, so nullopt is returned even after the
// writes; a function that is not broadcastable is not handled by any device.
std::optional<Bytes> SimBus::broadcast(const SimRoutes& routes, ByteView pdu) {
  // A broadcast write reaches every device that is on; faults and replies do not apply.
  if (pdu.empty() || !broadcastable(pdu[0])) return std::nullopt;
  for (const SimRoutes::Route& route : routes.on) {
    route.device->handle(pdu);
    for (const SimWrite& write : route.device->take_written()) {
      sim_._written(write.table, write.address, write.count, unit_of(*route.device));
    }
  }
  return std::nullopt;
}

// Routes and faults are each read once, so every test made for this request sees the same values.
std::optional<Bytes> SimBus::handle_pdu(int unit, ByteView pdu) {
  const auto routes = this->routes();
  const auto faults = sim_.faults();  // one snapshot for every test of this request
  // A unit-0 request is recorded as heard before the broadcastable check, so one that no device
  // handles still shows in the list of requests heard.
  if (unit == 0) {
    sim_._heard(0, pdu);
    return broadcast(*routes, pdu);
  }
  const SimRoutes::Route route = routes->answering(unit, faults->any_unit);
  // A unit that nobody answers stays silent and is not recorded as heard.
  if (!route.device) return std::nullopt;
  sim_._heard(unit, pdu);
  plant::PlantDevice* const device = route.plant;
  const auto profile = device ? device->profile() : nullptr;
  if (device) ++device->requests;
  // The server's faults strike first, then the device's own.
  for (const SimFaults* struck_by : {faults.get(), profile ? &profile->faults : nullptr}) {
    if (!struck_by) continue;
    // The first drop or exception ends the request before the device handles it, so such a request
    // writes nothing.
    switch (strike(*struck_by, pdu)) {
      case Struck::dropped: {
        sim_.count("dropped");
        if (device) ++device->dropped;
        LogExtras extras;
        extras.slave = unit_of(*route.device);
        // On a line of several devices the entry says whose reply is missing.
        sim_.log().add("info",
                       routes->on.size() > 1 && profile
                           ? profile->name + " (unit " + std::to_string(*extras.slave) + ") did not reply (simulated fault)"
                           : std::string("Did not reply (simulated fault)"),
                       {}, extras);
        return std::nullopt;
      }
      case Struck::exception:
        sim_.count("exceptions");
        if (device) ++device->exceptions;
        // The reply is the function code with its top bit set, followed by the configured code;
        // function 3 with code 2 gives 83 02.
        return Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), static_cast<std::uint8_t>(struck_by->exception_code & 0xFF)};
      case Struck::none:
        break;
    }
  }
  // Writes are reported after handling, and a reply whose function code has its top bit set is
  // counted as an exception from the device itself.
  Bytes reply = route.device->handle(pdu);
  for (const SimWrite& write : route.device->take_written()) {
    sim_._written(write.table, write.address, write.count, unit_of(*route.device));
  }
  if (!reply.empty() && (reply[0] & 0x80)) {
    sim_.count("exceptions");
    if (device) ++device->exceptions;
  }
  return reply;
}

// Applies the fault rules, which can reshape the frame that is delivered and not just the PDU.
// With no rules set, or with no rule striking this request, the bus's usual response is returned
// untouched.
Delivery SimBus::respond(Framing framing, ByteView request, int unit) {
  // Broadcasts and absent units meet no rule: nobody is there to misbehave.
  if (unit == 0) return Bus::respond(framing, request, unit);
  const auto faults = sim_.faults();
  const auto routes = this->routes();
  const SimRoutes::Route& route = routes->answering(unit, faults->any_unit);
  if (!route.device) return Bus::respond(framing, request, unit);
  const auto profile = route.plant ? route.plant->profile() : nullptr;
  faults::RuleSet* const server_rules = faults->rules.get();
  faults::RuleSet* const device_rules = profile ? profile->faults.rules.get() : nullptr;
  if (!server_rules && !device_rules) return Bus::respond(framing, request, unit);

  // The rules see the request as request_of reads it: unit, function and address range.
  const ByteView pdu = request_pdu(framing, request);
  const faults::RequestInfo info = rule_view(unit, pdu);
  // The server's rules first, then the device's own, as the percentages go.
  std::vector<faults::Strike> strikes;
  if (server_rules) strikes = server_rules->strike(info);
  if (device_rules) {
    std::vector<faults::Strike> own = device_rules->strike(info);
    strikes.insert(strikes.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  if (strikes.empty()) return Bus::respond(framing, request, unit);

  faults::ShapeContext context{framing, request, sim_.char_s()};
  Delivery base;
  // With a strike that acts before the device, the device never handles the request, so no write
  // happens. An exception strike still answers after the unit's usual reply delay; any other such
  // strike is counted as a drop and leaves base empty.
  if (const faults::Strike* const before = faults::pre_device(strikes)) {
    // The device never sees this request: it is heard and counted here instead of in
    // handle_pdu.
    sim_._heard(unit, pdu);
    plant::PlantDevice* const device = route.plant;
    if (device) ++device->requests;
    if (before->fault == faults::Fault::exception) {
      sim_.count("exceptions");
      if (device) ++device->exceptions;
      base = Delivery::reply(faults::exception_frame(context, before->parameters->exception_code), reply_delay_for(unit));
    } else {
      sim_.count("dropped");
      if (device) ++device->dropped;
    }
  } else {
    base = Bus::respond(framing, request, unit);
  }
  // The frame before any fault, so that each log line can tell whether its fault meant anything.
  if (!base.pieces.empty()) context.reply = base.pieces.front().bytes;
  LogExtras extras;
  extras.slave = unit_of(*route.device);
  // Each strike is logged under the answering unit, even when shape then leaves the frame
  // unchanged.
  for (const faults::Strike& strike : strikes) sim_.log().add("info", faults::log_text(strike, context), {}, extras);
  return faults::shape(base, strikes, context);
}

// Starts with one device named "Unit 1" and publishes its routes, so devices_ and routes_ hold
// something before any start or configure.
Simulator::Simulator() : faults_(std::make_shared<const SimFaults>()), settings_(sim_defaults()) {
  plant::DeviceConfig first;
  first.name = "Unit 1";
  devices_ = {std::make_shared<plant::PlantDevice>(first)};
  publish_routes();
}

// Takes lock_ so that no start or stop runs alongside the shutdown, which also joins any serial
// thread.
Simulator::~Simulator() {
  std::lock_guard run_lock(lock_);
  _shutdown();
}

std::size_t Simulator::size() { return device()->size(); }

std::int64_t Simulator::request_seq() {
  std::lock_guard guard(heard_lock_);
  return heard_seq_;
}

// heard_ holds consecutive sequence numbers that end at heard_seq_, so the first wanted entry is
// found by its position. For example, heard_seq_ 10 with four entries kept makes 7 the oldest; seq
// 8 skips two entries and returns 9 and 10. A seq older than everything kept returns all entries,
// and one at or past heard_seq_ returns none.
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

// The request is parsed before the lock is taken; the lock guards only the numbering and the
// bounded list. Numbers keep rising after old entries are dropped, which requests_since relies on.
void Simulator::_heard(int unit, ByteView pdu) {
  SimRequest request = request_of(unit, pdu);
  std::lock_guard guard(heard_lock_);
  request.seq = ++heard_seq_;
  heard_.push_back(request);
  if (heard_.size() > SIM_REQUESTS_KEPT) heard_.pop_front();
}

std::int64_t Simulator::version() {
  std::lock_guard guard(small_);
  return version_;
}

// The five common keys have counters of their own that are updated without small_. Any other key
// is counted in other_counts_ under small_, starting from 0.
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

// The named counters are read first, and the other counts are then merged in under small_.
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

// Records the failure in the fields state() reports, then throws, so no caller ever goes on past
// it.
void Simulator::fail_start(const std::string& error, const std::string& hint) {
  {
    std::lock_guard guard(small_);
    status_ = "stopped";
    failed_ = true;
    error_ = error;
    hint_ = hint;
  }
  throw TransportError(error, hint);
}

// Lays only the ten default keys of raw over settings, so unknown keys are dropped. The number
// checks run first and the values are written back as plain ints. Then come the range and choice
// checks in this order: unit, size, mode, parity, TCP port, port name; the first one that fails
// throws BadInput. For example, raw {"unit": 0} fails with the slave ID message.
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
  // Any whole stopBits other than 2 is stored as 1.
  settings["stopBits"] = *stop_bits == 2 ? 2 : 1;
  if (unit < 1 || unit > 247) throw BadInput("The slave ID must be between 1 and 247.");
  if (size < 1 || size > 65536) throw BadInput("Each table holds 1 to 65536 addresses.");
  const Json& mode_value = settings["mode"];
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "";
  if (mode != "serial" && mode != "tcp" && mode != "rtu-tcp") throw BadInput("Unknown simulator type.");
  const Json& parity_value = settings["parity"];
  const std::string parity = parity_value.is_string() ? parity_value.get<std::string>() : "";
  if (parity != "N" && parity != "E" && parity != "O") throw BadInput("Parity must be N, E or O.");
  // The TCP port is checked only for the network modes; a serial run keeps whatever number it
  // holds.
  if (mode != "serial" && (tcp_port < 1 || tcp_port > 65535)) {
    throw BadInput("The TCP port must be between 1 and 65535.");
  }
  const std::string port = setting_text(settings["port"]);
  check_port_name(port);
  settings["port"] = port;
  return settings;
}

// Changes only the keys present in raw and clamps their values instead of refusing them. delayMs
// is held to 0-10000 (25000 becomes 10000), the percentages to 0-100, and exceptionCode to 1-255
// (0 becomes 1). A value that is not a number throws BadInput, and a raw that is not an object
// changes nothing.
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
  // A new list starts its triggers afresh; faults set without "rules", or with the very rules
  // they have (the plant sends a server's whole faults with every change), keep them counting.
  if (raw.contains("rules") && !(next.rules && raw["rules"] == faults::rules_json(next.rules->rules()))) {
    // An empty rule list leaves rules null, which the buses treat as having no rules at all.
    auto rules = std::make_shared<faults::RuleSet>(faults::parse_rules(raw["rules"]));
    next.rules = rules->empty() ? nullptr : std::move(rules);
  }
  return next;
}

// Settings are checked on a copy before any lock is taken, so bad input throws with nothing
// changed. Under lock_, the old run is shut down, the first device takes the new unit and size,
// and the new settings are stored before the port or listener opens. A failed opening therefore
// keeps the settings asked for and reports through fail_start.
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

  // The plant hears of the change once the simulator's locks are released, whatever the
  // outcome of the start.
  bool settings_changed = false;
  // Declared before run_lock and so destroyed after it: changed() runs with lock_ released, even
  // when a throw ends the start.
  const OnLeaving tell{[&] {
    if (settings_changed) changed();
  }};
  std::lock_guard run_lock(lock_);
  const auto all = devices();
  const auto& first = all.front();
  // Only the other devices are checked, because the first device is the one that takes this unit.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (unit_of(*all[i]) == unit) throw BadInput(server_name() + " has two devices with unit " + std::to_string(unit) + ".");
  }
  _shutdown();
  SimConnections connections;
  {
    std::lock_guard guard(small_);
    accept_error_.clear();
    accept_hint_.clear();
    // The connection limits are copied under small_ for the listener built below.
    connections = connections_;
  }
  // A start, parity bit and stop bits around the eight data bits.
  char_s_ = (1 + 8 + (parity == "N" ? 0 : 1) + stop_bits) / static_cast<double>(baud);
  // Rules count from each start, so that the same requests after a start meet the same faults.
  if (const auto rules = faults()->rules) rules->restart();
  // Each device's rule set restarts too, so every rule's count begins again from this start.
  for (const auto& device : all) {
    if (const auto rules = device->profile()->faults.rules) rules->restart();
  }
  // A size change rewrites the first device's tables, so version_ is bumped.
  if (static_cast<std::size_t>(size) != first->size()) {
    first->set_size(static_cast<std::size_t>(size), true);
    bump_version();
  }
  // A new unit changes the routing, so the routes are published before the new bus reads them.
  if (unit != unit_of(*first)) {
    {
      std::lock_guard device_lock(first->lock);
      first->unit = unit;
    }
    publish_routes();
  }
  // Each run gets a new bus and a new stop flag; the old run's thread keeps its own copies of
  // both.
  bus_ = std::make_shared<SimBus>(*this);
  bus_->reply_delay = faults()->delay_ms / 1000.0;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  // mbap_ tells _event where to find the unit byte in the logged frames.
  mbap_ = mode == "tcp";
  {
    std::lock_guard guard(small_);
    settings_ = settings;
  }
  // Set once settings_ holds the new settings, so the hook runs even when the opening below fails.
  settings_changed = true;

  std::string label;
  if (mode == "serial") {
    if (port.empty()) fail_start("Pick a COM port for the simulator.", "It needs a port of its own - not the one the tester connects on.");
    // The simulator's serial line always uses 8 data bits, whatever dataBits holds.
    auto transport = std::make_shared<SerialTransport>(port, baud, 8, parity[0], static_cast<double>(stop_bits));
    try {
      transport->open();
    } catch (const TransportError& error) {
      fail_start(error.what(), error.hint());
    }
    transport_ = transport;
    // The thread gets its own shared copies of the transport, the bus and the stop flag, so it
    // keeps them alive, and a later start's new flag never reaches it.
    serial_thread_ = std::thread([this, transport, bus = bus_, stop = stop_] { run_serial(transport, bus, stop); });
    label = port + " \u00b7 " + std::to_string(baud) + " 8" + parity + stop_bits_text(stop_bits);
  } else {
    const bool local = settings["listen"] == "127.0.0.1";
    try {
      server_ = std::make_unique<TcpServer>(
          bus_, local ? "127.0.0.1" : "0.0.0.0", tcp_port, mode == "tcp" ? "tcp" : "rtu",
          [this](const std::string& k, const std::string& t, ByteView d) { _event(k, t, d); },
          [this](const std::string& reason, const std::string& hint) { _accepting(reason, hint); },
          connections.server_rules());
    } catch (const std::system_error&) {
      // A std::system_error from building the server is reported as the port being taken.
      fail_start("Port " + std::to_string(tcp_port) + " is already in use on this PC.",
                 "Another program is listening there. Pick another port.");
    }
    // For example, "TCP port 502 on the network (Modbus TCP)".
    label = "TCP port " + std::to_string(tcp_port) + " on " + (local ? "this PC only" : "the network") + " (" +
            (mode == "tcp" ? "Modbus TCP" : "RTU over TCP") + ")";
  }
  {
    std::lock_guard guard(small_);
    status_ = "running";
    failed_ = false;
    error_.clear();
    hint_.clear();
    label_ = label;
  }
  // With three devices the units read, for example, "1, 2 and 3".
  if (all.size() == 1) {
    log_.add("info", "Simulating slave " + std::to_string(unit) + " on " + label);
  } else {
    std::string units;
    for (std::size_t i = 0; i < all.size(); ++i) {
      units += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + std::to_string(unit_of(*all[i]));
    }
    log_.add("info", "Simulating slaves " + units + " on " + label);
  }
}

// Serves requests until stop is set or the transport fails. After a failure, the thread must hold
// lock_ to mark the run stopped and shut it down.
void Simulator::run_serial(std::shared_ptr<SerialTransport> transport, std::shared_ptr<SimBus> bus,
                           std::shared_ptr<std::atomic<bool>> stop) {
  try {
    TransportStream stream(*transport);
    RtuResponder(stream, *bus, [this](const std::string& k, const std::string& t, ByteView d) { _event(k, t, d); })
        .serve(*stop);
  } catch (const TransportError& error) {
    // Whoever stops the run holds lock_ while it waits for this thread to end: once the run
    // is stopped, the lock is not waited for.
    std::unique_lock run_lock(lock_, std::defer_lock);
    // Polls with try_lock, so a stop or start that holds lock_ while joining this thread sees the
    // thread return once stop is set, instead of both waiting on each other.
    while (!run_lock.try_lock()) {
      if (*stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked again once the lock is won, because stop may have been set between the last poll and
    // the lock.
    if (*stop) return;  // the line was closed on purpose
    {
      std::lock_guard guard(small_);
      status_ = "stopped";
      failed_ = true;
      error_ = error.what();
      hint_ = error.hint();
    }
    log_.add("error", std::string("Simulator stopped: ") + error.what());
    _shutdown();
  } catch (...) {
    // The run ends; nothing else on this thread may throw past it.
  }
}

// Every caller here holds lock_. The stop flag is set first so that the responder leaves its loop;
// then the serial line or the TCP server is closed and the serial thread is joined.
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
  // A run that failed shuts itself down on its own thread, which cannot wait for itself: it
  // is joined by the next shutdown from elsewhere.
  if (serial_thread_.joinable() && serial_thread_.get_id() != std::this_thread::get_id()) serial_thread_.join();
}

// Logs only when a run was going, so stopping a stopped simulator is silent. Accept errors are
// cleared so that state() stops showing them.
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
    failed_ = false;
    accept_error_.clear();
    accept_hint_.clear();
  }
  if (was == "running") log_.add("info", "Simulator stopped");
}

// The faults are merged into a copy and swapped in whole, so requests pick up the new snapshot on
// their next faults() call. The reply delay is the one value pushed into the running bus, and that
// happens under lock_ because start replaces bus_.
void Simulator::set_faults(const Json& raw) {
  const SimFaults next = merged_faults(*faults(), raw);
  faults_.store(std::make_shared<const SimFaults>(next));
  {
    std::lock_guard run_lock(lock_);
    if (bus_) bus_->reply_delay = next.delay_ms / 1000.0;
  }
  changed();
}

// Reads and writes that name no unit go to the first device.
std::vector<int> Simulator::read(const std::string& table, std::int64_t start, std::int64_t count) {
  return device()->peek(table_index(table), start, count);
}

// version_ is bumped so that the version reported by state() changes.
void Simulator::write(const std::string& table, std::int64_t address, const std::vector<std::int64_t>& values) {
  device()->poke(table_index(table), address, values);
  bump_version();
  changed();
}

// Fills the first device's tables from a map and returns the table size afterwards. All stretches
// are checked first, so a refused fill leaves the tables untouched. Then the tables grow as needed
// and the values are written under the device's lock.
std::size_t Simulator::fill(const std::string& map, const std::vector<SimValues>& stretches) {
  constexpr std::int64_t TABLE_SIZE_MAX = 65536;
  std::int64_t needed = 0;
  // Every stretch is checked before any is put, so that a refusal changes nothing.
  for (const SimValues& stretch : stretches) {
    table_index(stretch.table);  // throws for an unknown table
    const std::int64_t end = stretch.address + static_cast<std::int64_t>(stretch.values.size());
    // For example, a stretch at 65530 with ten values ends at 65540, past 65536, and is refused;
    // one at 65530 with six values fits.
    if (stretch.address < 0 || end > TABLE_SIZE_MAX) {
      throw BadInput("That is past the end of the table (" + std::to_string(TABLE_SIZE_MAX) + " addresses).");
    }
    needed = std::max(needed, end);
  }
  std::size_t table_size = 0;
  bool grown = false;
  {
    // Held so that a start does not change the device between the fill and the size setting.
    std::lock_guard run_lock(lock_);
    const auto dev = device();
    {
      std::lock_guard device_lock(dev->lock);
      // grow never shrinks, so table_size is the larger of the old size and the end needed.
      grown = static_cast<std::size_t>(needed) > dev->holding.size();
      dev->grow(static_cast<std::size_t>(needed));
      table_size = dev->holding.size();
      for (const SimValues& stretch : stretches) {
        const int index = table_index(stretch.table);
        for (std::size_t i = 0; i < stretch.values.size(); ++i) {
          const auto at = static_cast<std::size_t>(stretch.address) + i;
          const int value = stretch.values[i];
          // Bit tables store 1 for any non-zero value, and word tables keep the low 16 bits, so
          // 70000 is stored as 4464.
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
    dev->set_map(map);
    std::lock_guard guard(small_);
    // settings_ takes the grown size, because a later start compares the table size with settings_
    // and would otherwise set it back.
    settings_["size"] = table_size;
    ++version_;
  }
  changed();
  log_.add("info", "Tables filled from the map '" + map + "'" +
                       (grown ? ", grown to " + std::to_string(table_size) + " addresses to hold it" : std::string()));
  return table_size;
}

std::string Simulator::map() { return device()->profile()->map; }

// An unchanged map returns before changed(), so the plant is not marked as changed.
void Simulator::set_map(const std::string& map) {
  {
    std::lock_guard run_lock(lock_);
    const auto dev = device();
    if (dev->profile()->map == map) return;
    dev->set_map(map);
  }
  changed();
}

void Simulator::clear() {
  device()->clear();
  bump_version();
  changed();
}

// Builds the page's whole view. The parts that take small_ themselves (counters, devices_state,
// device and faults) are gathered first, and small_ is locked only for the plain fields after
// that.
Json Simulator::state(std::int64_t seen) {
  const auto [entries, newest] = log_.since(seen, LOG_SHOWN);
  Json log = Json::array();
  for (const auto& entry : entries) log.push_back(entry.as_json());
  const auto first = device();
  const auto size_now = first->size();
  const std::string map_now = first->profile()->map;
  const auto faults_then = faults();
  const Json faults_now = faults_then->as_json();
  const Json rule_counts = faults_then->rule_counts();
  Json stats = counters();
  Json devices_now = devices_state();
  std::lock_guard guard(small_);
  Json writes = Json::array();
  // writes_ is newest first, so these are the latest WRITES_SHOWN writes.
  for (std::size_t i = 0; i < writes_.size() && i < WRITES_SHOWN; ++i) writes.push_back(writes_[i]);
  const bool running = status_ == "running";
  // While the simulator is running, a listener's refusal takes the place of error and hint, and
  // accepting is false.
  const bool refusing = running && !accept_error_.empty();
  Json settings = settings_;
  settings["gateway"] = gateway_.load();
  connections_.put_into(settings);
  // logReset is true when the caller has seen a sequence number past the log's newest, for example
  // seen 900 against newest 12.
  return {{"status", status_}, {"label", label_},
          {"error", refusing ? accept_error_ : error_}, {"hint", refusing ? accept_hint_ : hint_},
          {"accepting", running && !refusing},
          {"settings", std::move(settings)}, {"map", map_now.empty() ? Json() : Json(map_now)},
          {"faults", faults_now}, {"ruleCounts", rule_counts}, {"stats", std::move(stats)}, {"version", version_},
          {"writes", std::move(writes)}, {"size", size_now}, {"log", std::move(log)}, {"logSeq", newest},
          {"logReset", seen > newest}, {"devices", std::move(devices_now)}};
}

bool Simulator::failed() {
  std::lock_guard guard(small_);
  return failed_;
}

// requests_ is read before small_ is taken.
Json Simulator::summary() {
  const std::int64_t requests = requests_;
  std::lock_guard guard(small_);
  return {{"status", status_}, {"label", label_}, {"requests", requests}};
}

// Handles events from the responder or the TCP server. rx and tx bump the request and reply
// counters and log the raw frame together with a describing function that is picked by framing.
void Simulator::_event(const std::string& kind, const std::string& text, ByteView data) {
  // Counted and logged as bytes: the words are made only for the entries a page reads.
  const bool mbap = mbap_;
  if (kind == "rx") {
    ++requests_;
    log_.add("rx", mbap ? describe_mbap_request : describe_rtu_request, data);
  } else if (kind == "tx") {
    ++replies_;
    // The reply names the unit asked for; the device behind it is found as the request was.
    const std::size_t unit_at = mbap ? 6 : 0;
    LogExtras extras;
    if (data.size() > unit_at) {
      const auto routes = routes_.load();
      int unit = data[unit_at];
      // In Modbus TCP, unit 0 or 255 stands for the only device when exactly one is on, so its
      // reply is credited to that device.
      if (mbap && (unit == 0 || unit == 255) && routes->only) unit = *routes->only;
      const SimRoutes::Route& route = routes->answering(unit, faults()->any_unit);
      if (route.plant) {
        ++route.plant->replies;
        extras.slave = unit_of(*route.device);
      }
    }
    log_.add("tx", mbap ? describe_mbap_reply : describe_rtu_reply, data, extras);
  } else if (kind == "info") {
    log_.add("info", text, data);
  } else {
    // Bytes that pile up without a pause are thrown away like a damaged request; a request
    // cut short by a pause is only logged.
    if (text.find("bad CRC") != std::string::npos || text.find(OVERFLOW_EVENT) != std::string::npos) ++ignored_;
    log_.add("error", text, data);
  }
}

// An empty reason clears the refusal, so state() shows the simulator accepting again while it
// runs.
void Simulator::_accepting(const std::string& reason, const std::string& hint) {
  std::lock_guard guard(small_);
  accept_error_ = reason.empty() ? "" : "The simulator cannot take new connections: " + reason + ".";
  accept_hint_ = hint;
}

// Records a write reported by a device: version_ rises, the entry goes to the front of writes_,
// and the oldest entry is dropped once there are more than WRITES_KEPT. A unit of 0 or less leaves
// the entry without a unit.
void Simulator::_written(const std::string& table, int address, int count, int unit) {
  {
    std::lock_guard guard(small_);
    ++version_;
    Json entry = {{"table", table}, {"address", address}, {"count", count}, {"t", wall_seconds()}};
    if (unit > 0) entry["unit"] = unit;
    writes_.push_front(std::move(entry));
    if (writes_.size() > WRITES_KEPT) writes_.pop_back();
  }
  changed();
}

void Simulator::changed() {
  if (!on_change_) return;
  try {
    on_change_();
  } catch (...) {
    // The hook only marks the plant as changed; a failure there must not fail a request.
  }
}

void Simulator::on_change(std::function<void()> hook) { on_change_ = std::move(hook); }

void Simulator::bump_version() {
  std::lock_guard guard(small_);
  ++version_;
}

// The front is the device that the calls without a unit and the top-level settings refer to.
// devices_ never becomes empty, because remove_device refuses the last device and check_server
// refuses an empty list.
std::shared_ptr<plant::PlantDevice> Simulator::device() {
  std::lock_guard guard(small_);
  return devices_.front();
}

std::vector<std::shared_ptr<plant::PlantDevice>> Simulator::devices() {
  std::lock_guard guard(small_);
  return devices_;
}

// A linear search by unit: the first match wins, and a missing unit throws NotFound.
std::shared_ptr<plant::PlantDevice> Simulator::device(int unit) {
  for (const auto& device : devices()) {
    if (unit_of(*device) == unit) return device;
  }
  throw NotFound("Server has no unit " + std::to_string(unit) + ".");
}

std::string Simulator::server_name() {
  std::lock_guard guard(small_);
  return id_.empty() ? "The server" : "Server '" + id_ + "'";
}

std::string Simulator::where(int unit) {
  std::lock_guard guard(small_);
  return id_.empty() ? "Unit " + std::to_string(unit) : "Server '" + id_ + "', unit " + std::to_string(unit);
}

// The PlantDevice list is copied as SimDevice pointers and the snapshot is stored atomically;
// buses already holding the old snapshot finish their request with it.
void Simulator::publish_routes() {
  const auto all = devices();
  routes_.store(SimRoutes::over(std::vector<std::shared_ptr<SimDevice>>(all.begin(), all.end())));
}

// The first device's unit and size become the top-level settings. The routes are published only
// after small_ is released, because publish_routes takes small_ through devices().
void Simulator::put_devices(std::vector<std::shared_ptr<plant::PlantDevice>> devices) {
  const int unit = unit_of(*devices.front());
  const std::size_t size = devices.front()->size();
  {
    std::lock_guard guard(small_);
    devices_ = std::move(devices);
    settings_["unit"] = unit;
    settings_["size"] = size;
    ++version_;
  }
  publish_routes();
}

// Checks a whole server config without changing anything: one to PLANT_DEVICES_MAX devices, each
// valid, no unit used twice, and valid connection limits.
void Simulator::check_server(const plant::ServerConfig& config) {
  const std::string server = config.id.empty() ? "The server" : "Server '" + config.id + "'";
  const auto at_unit = [&](int unit) {
    return config.id.empty() ? "Unit " + std::to_string(unit) : "Server '" + config.id + "', unit " + std::to_string(unit);
  };
  if (config.devices.empty()) throw BadInput("A server keeps at least one device.");
  if (config.devices.size() > static_cast<std::size_t>(plant::PLANT_DEVICES_MAX)) {
    throw BadInput(server + " holds " + std::to_string(config.devices.size()) + " devices; a server holds at most 247.");
  }
  std::array<bool, 256> taken{};
  for (const plant::DeviceConfig& device : config.devices) {
    plant::check_device(at_unit(device.unit), device);
    // std::exchange returns the old flag, so a second device on the same unit finds true and is
    // refused.
    if (std::exchange(taken[static_cast<std::size_t>(device.unit)], true)) {
      throw BadInput(server + " has two devices with unit " + std::to_string(device.unit) + ".");
    }
  }
  config.connections.check();
}

// Replaces the whole server. The config and settings are checked before anything stops, and the
// devices are built before lock_ is taken. stop() takes lock_ again while this scope holds it. The
// new settings start from the defaults rather than the current ones, with unit and size taken from
// the first device.
void Simulator::configure(const plant::ServerConfig& config) {
  check_server(config);
  Json raw = config.settings;
  raw["unit"] = config.devices.front().unit;
  raw["size"] = config.devices.front().size;
  const Json settings = checked_sim_settings(sim_defaults(), raw);
  std::vector<std::shared_ptr<plant::PlantDevice>> made;
  for (const plant::DeviceConfig& device : config.devices) made.push_back(std::make_shared<plant::PlantDevice>(device));
  {
    std::lock_guard run_lock(lock_);
    stop();
    faults_.store(std::make_shared<const SimFaults>(config.faults));
    gateway_ = config.gateway;
    {
      std::lock_guard guard(small_);
      settings_ = settings;
      connections_ = config.connections;
      id_ = config.id;
    }
    put_devices(std::move(made));
  }
  changed();
}

// unit and size are overwritten from the first device's config, so the returned settings match the
// devices.
plant::ServerConfig Simulator::config() {
  plant::ServerConfig out;
  out.faults = *faults();
  out.gateway = gateway_;
  for (const auto& device : devices()) out.devices.push_back(device->config());
  {
    std::lock_guard guard(small_);
    out.settings = settings_;
    out.connections = connections_;
  }
  out.settings["unit"] = out.devices.front().unit;
  out.settings["size"] = out.devices.front().size;
  return out;
}

// Changes the line settings, the gateway flag and the connection limits, along with the first
// device's unit and size. Everything is checked before lock_ is taken, and the duplicate-unit
// check runs before anything changes.
void Simulator::set_line(const Json& raw, bool gateway, const SimConnections& connections) {
  connections.check();
  Json settings;
  {
    std::lock_guard guard(small_);
    settings = settings_;
  }
  settings = checked_sim_settings(std::move(settings), raw);
  const int unit = settings["unit"].get<int>();
  const auto size = static_cast<std::size_t>(settings["size"].get<int>());
  bool running = false;
  {
    std::lock_guard run_lock(lock_);
    const auto all = devices();
    for (std::size_t i = 1; i < all.size(); ++i) {
      if (unit_of(*all[i]) == unit) throw BadInput(server_name() + " has two devices with unit " + std::to_string(unit) + ".");
    }
    const auto& first = all.front();
    if (size != first->size()) first->set_size(size, false);
    {
      std::lock_guard device_lock(first->lock);
      first->unit = unit;
    }
    gateway_ = gateway;
    {
      std::lock_guard guard(small_);
      settings_ = settings;
      connections_ = connections;
      running = status_ == "running";
    }
    // The same list is put again so that settings_, version_ and the routes follow the new unit.
    put_devices(all);
  }
  changed();
  // A running simulator is restarted after lock_ is released and changed() has run. The empty
  // request makes start() reuse the settings just stored.
  if (running) start(Json::object());
}

// A unit already present is reconfigured in place, and a new unit is added unless the server is
// full. Without with_tables, a new device is made without the config's tables.
void Simulator::put_device(const plant::DeviceConfig& config, bool with_tables) {
  plant::check_device(where(config.unit), config);
  {
    std::lock_guard run_lock(lock_);
    auto all = devices();
    const auto found = std::find_if(all.begin(), all.end(), [&](const auto& d) { return unit_of(*d) == config.unit; });
    if (found != all.end()) {
      (*found)->reconfigure(config, with_tables);
    } else {
      if (all.size() >= static_cast<std::size_t>(plant::PLANT_DEVICES_MAX)) {
        throw BadInput(server_name() + " already holds 247 devices, the most a server holds.");
      }
      plant::DeviceConfig fresh = config;
      if (!with_tables) fresh.tables = {};
      all.push_back(std::make_shared<plant::PlantDevice>(fresh));
    }
    put_devices(std::move(all));
  }
  changed();
}

// The last device is refused, which keeps devices_ non-empty.
void Simulator::remove_device(int unit) {
  {
    std::lock_guard run_lock(lock_);
    auto all = devices();
    const auto found = std::find_if(all.begin(), all.end(), [&](const auto& d) { return unit_of(*d) == unit; });
    if (found == all.end()) throw NotFound("Server has no unit " + std::to_string(unit) + ".");
    if (all.size() == 1) throw BadInput("A server keeps at least one device.");
    all.erase(found);
    put_devices(std::move(all));
  }
  changed();
}

plant::DeviceConfig Simulator::device_config(int unit) { return device(unit)->config(); }

// The table name in at becomes its index before the device is asked; a false answer from the
// device throws NotFound.
void Simulator::restart_generators(int unit, std::optional<std::pair<std::string, std::int64_t>> at) {
  const auto dev = device(unit);
  std::optional<std::pair<int, std::int64_t>> where_at;
  if (at) where_at = std::pair{table_index(at->first), at->second};
  if (!dev->restart_generators(where_at)) {
    throw NotFound("Unit " + std::to_string(unit) + " has no generator at " + at->first + " " + std::to_string(at->second) + ".");
  }
  changed();
}

std::vector<plant::PreviewPoint> Simulator::preview(int unit, const plant::GeneratorConfig& config, double seconds,
                                                    double step_s) {
  return device(unit)->preview(config, seconds, step_s);
}

// Versions of read and write that name a unit. The table name is checked before the unit is looked
// up, so an unknown table throws BadInput even when the unit is missing.
std::vector<int> Simulator::read(int unit, const std::string& table, std::int64_t start, std::int64_t count) {
  const int index = table_index(table);
  return device(unit)->peek(index, start, count);
}

void Simulator::write(int unit, const std::string& table, std::int64_t address, const std::vector<std::int64_t>& values) {
  const int index = table_index(table);
  device(unit)->poke(index, address, values);
  bump_version();
  changed();
}

// Replaces a table from runs and, like write, bumps version_ and marks the plant changed.
void Simulator::set_table(int unit, const std::string& table, const std::vector<plant::TableRun>& runs) {
  const int index = table_index(table);
  device(unit)->set_table(index, runs);
  bump_version();
  changed();
}

// One entry per device in list order, with that device's counters as they stand and the rule
// counts of its own faults.
Json Simulator::devices_state() {
  Json out = Json::array();
  for (const auto& device : devices()) {
    const auto profile = device->profile();
    out.push_back({{"unit", unit_of(*device)},
                   {"name", profile->name},
                   {"on", profile->on},
                   {"map", profile->map.empty() ? Json() : Json(profile->map)},
                   {"size", device->size()},
                   {"requests", device->requests.load()},
                   {"replies", device->replies.load()},
                   {"exceptions", device->exceptions.load()},
                   {"dropped", device->dropped.load()},
                   {"ruleCounts", profile->faults.rule_counts()},
                   {"generators", device->generators_state()}});
  }
  return out;
}

}  // namespace tolvane
