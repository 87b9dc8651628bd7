#pragma once

// The slave simulator: one server of the plant, on a serial port of its own, or as a Modbus
// TCP or RTU-over-TCP server, with up to 247 devices behind it (plant/plant_device.hpp), each
// editable, misbehaving on request (late, missing or exception replies), with its own traffic
// log and counters.
//
// Thread-safe. Locks, in the order they may be taken:
//   lock_     re-entrant; held by start, stop, fill, configure, the device changes and the
//             run-failure path. Never held while a responder waits on the line (the run thread
//             takes it only after leaving, and gives up taking it once its run is stopped, since
//             whoever stopped it holds lock_ while waiting for the thread to end).
//   a device's lock (SimDevice): table access by masters, page edits and clears.
//   heard_lock_  leaf lock for the requests heard (requests_since); taken alone.
//   small_    plain leaf lock for the version, write list, device list, settings, options and
//             status texts; held only for copies and single updates.
// The five counters and the framing of the current run are atomics: every request touches
// them, from as many client threads as are connected. The routing table (which device
// answers which unit) is an immutable snapshot swapped atomically: requests are routed without
// a lock while devices are added, changed or removed.
// Threads that come in: HTTP workers, the "simulator" thread (serial mode, one per run), the
// TCP server's accept and client threads, and the plant's saver (config()). A stop, a restart
// and the destructor wait for the run's threads to end, so a stopped server can be destroyed
// (the plant drops the servers it no longer holds).
//
// Nothing is kept here between runs: the plant (plant/plant.hpp) keeps its servers, hooked in
// through on_change().

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device.hpp"
#include "faults/fault_rules.hpp"
#include "plant/plant_fwd.hpp"
#include "master/traffic_log.hpp"
#include "server/tcp_server.hpp"
#include "transport/serial.hpp"
#include "util/json.hpp"

namespace tolvane {

inline constexpr std::array<const char*, 4> TABLES = {"coils", "discrete", "holding", "inputs"};

struct SimFaults {
  int delay_ms = 0;               // 0 ... 10000
  double drop_percent = 0;        // 0 ... 100
  double exception_percent = 0;   // 0 ... 100
  int exception_code = 6;         // 1 ... 255
  bool any_unit = false;          // answer every slave ID from 1 to 247
  // The fault rules (faults/fault_rules.hpp), shared by every copy of these faults so that
  // their triggers count on; null for none.
  std::shared_ptr<faults::RuleSet> rules;

  // {"delayMs", "dropPercent", "exceptionPercent", "exceptionCode", "anyUnit", "rules"}
  Json as_json() const;
  // [{"matched", "fired"}] per rule, in order.
  Json rule_counts() const;
};

// The longest idle close and the latest end of a refusal window: a day, in milliseconds.
inline constexpr int CONNECTION_MS_MAX = 86'400'000;

// How a TCP server treats its connections (the plant's connection rules).
struct SimConnections {
  int max_clients = static_cast<int>(DEFAULT_MAX_CLIENTS);  // 1 ... MAX_CLIENTS served at once
  bool refuse_beyond = false;             // "beyondMax": "refuse" the newcomer, or "evict" the idlest
  int idle_close_ms = 0;                  // a connection silent this long is closed; 0: never
  int refuse_from_ms = 0;                 // new connections are refused in this window, counted
  int refuse_to_ms = 0;                   // from the server's start; both 0: never

  bool operator==(const SimConnections&) const = default;
  // Sets "maxClients", "beyondMax", "idleCloseMs", "refuseFromMs" and "refuseToMs" in `out`.
  void put_into(Json& out) const;
  // BadInput when a value is out of its range or the window runs backwards.
  void check() const;
  // As the TCP server takes them.
  ConnectionRules server_rules() const;
};

// The simulator's settings as first made: {"mode", "port", "baud", "dataBits", "parity",
// "stopBits", "tcpPort", "listen", "unit", "size"}.
Json sim_defaults();

// `current` overlaid with the entries of `raw` whose keys are settings keys, converted and
// checked as a start takes them (numbers as integers, stopBits 1 or 2, listen one of the two
// addresses). BadInput with the settings' messages; `raw` that is not an object changes nothing.
Json checked_sim_settings(Json current, const Json& raw);

// `current` with the fault values of `raw` converted and clamped to their ranges. BadInput for
// a value that is not a number.
SimFaults merged_faults(SimFaults current, const Json& raw);

// A write a master made: the table and the range it touched.
struct SimWrite {
  std::string table;
  int address = 0;
  int count = 0;
};

// A device with four tables of `size` addresses, reporting every write a master makes: to
// `on_write` under the device's lock when one is given, else kept for take_written().
class SimDevice : public Device {
 public:
  using OnWrite = std::function<void(const std::string& table, int address, int count)>;
  SimDevice(int unit, std::size_t size, OnWrite on_write, MonotonicClock clock = monotonic_seconds);

  // Addresses in each table; takes the device's lock, since a fill from a map may grow the
  // tables while masters are served.
  std::size_t size() {
    std::lock_guard guard(lock);
    return holding.size();
  }
  // Grows the four tables to `size` addresses, the new ones 0. Caller holds the lock.
  void grow(std::size_t size);
  // The writes of the requests handled since the last call, once each; none when on_write
  // was given. For a caller that reports writes after leaving the device's lock.
  std::vector<SimWrite> take_written();

 protected:
  Bytes _handle(ByteView pdu) override;
  void after_write() override;

 private:
  const OnWrite on_write_;
  std::optional<SimWrite> pending_;  // guarded by the device's lock
  std::vector<SimWrite> written_;  // guarded by the device's lock
  std::atomic<bool> has_written_{false};  // written_ is set: lets reads skip the lock
};

namespace plant {
class PlantDevice;
}  // namespace plant

class Simulator;

// One request a master sent to a unit the simulator serves (or a broadcast): numbered from 1
// in the order heard, whether it was answered, refused or dropped by a fault. `address` and
// `quantity` are the range the function touches (a read/write request's read range); both 0
// for a function without one.
struct SimRequest {
  std::int64_t seq = 0;
  int unit = 0;
  int function = 0;
  int address = 0;
  int quantity = 0;
};

// Requests the simulator keeps for requests_since(): the newest ones, older ones forgotten.
inline constexpr std::size_t SIM_REQUESTS_KEPT = 4096;

// A stretch of values to put in one of the simulator's tables.
struct SimValues {
  std::string table;          // one of TABLES
  std::int64_t address = 0;   // of the first value
  std::vector<int> values;    // bits store 1 for non-zero, registers the low 16 bits
};

// Which device answers which unit, as it stands: only devices that are on. Immutable once
// published.
struct SimRoutes {
  struct Route {
    std::shared_ptr<SimDevice> device;
    plant::PlantDevice* plant = nullptr;  // the same device when it is a plant's, for its faults and counters
  };
  std::array<Route, 256> by_unit;  // by unit; empty where no device that is on has it
  std::vector<Route> on;           // the devices that are on, in the server's order: broadcasts reach them
  Route first;                     // the server's first device when it is on: anyUnit's answer
  std::optional<int> only;         // the unit of the server's only device, when it has one and it is on

  // Routes over `devices` in their order (those that are on).
  static std::shared_ptr<const SimRoutes> over(const std::vector<std::shared_ptr<SimDevice>>& devices);
  // The route that answers `unit`: its device's, or with `any_unit` the first device's for a
  // unit 1 to 247 nobody has; an empty route when nobody answers.
  const Route& answering(int unit, bool any_unit) const;
};

// The bus of one run: the simulator's devices (or one device of its own), with the faults
// applied in front of them.
class SimBus : public Bus {
 public:
  // One fixed device, with the simulator's faults.
  SimBus(std::shared_ptr<SimDevice> device, Simulator& sim);
  // The simulator's devices as they stand at each request.
  explicit SimBus(Simulator& sim);
  std::shared_ptr<Device> device_for(int unit) const override;
  std::optional<Bytes> handle_pdu(int unit, ByteView pdu) override;
  double reply_delay_for(int unit) const override;
  std::optional<int> only_unit() const override;
  bool gateway() const override;
  // Handles the request as handle_pdu() does, with the fault rules of the server and of the
  // answering device applied (logged and counted), the old percentages first.
  Delivery respond(Framing framing, ByteView request, int unit) override;

 private:
  std::shared_ptr<const SimRoutes> routes() const;
  std::optional<Bytes> broadcast(const SimRoutes& routes, ByteView pdu);

  const std::shared_ptr<const SimRoutes> fixed_;  // null: the simulator's
  Simulator& sim_;
};

class Simulator {
 public:
  // One device "Unit 1" of 1000 addresses, stopped. No run may be going on when it is
  // destroyed (stop() first).
  Simulator();
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts, or restarts with new settings. BadInput for invalid settings (nothing changes);
  // TransportError when the port cannot be used (the simulator is then stopped).
  void start(const Json& raw);
  void stop();
  // Merges, converts and clamps fault settings; BadInput for a value that is not a number.
  void set_faults(const Json& raw);
  std::shared_ptr<const SimFaults> faults() const { return faults_.load(); }

  // A copy of `count` values of a table from `start` (clamped into the table).
  std::vector<int> read(const std::string& table, std::int64_t start, std::int64_t count);
  // The page's edit: bits store 1 for non-zero, registers the value's low 16 bits.
  void write(const std::string& table, std::int64_t address, const std::vector<std::int64_t>& values);
  void clear();
  // Puts every stretch in the tables at once, as one change: the four tables grow first when
  // a stretch ends past them (the size setting with them, up to 65536; a running simulator
  // goes on serving), and `map` is remembered as what they were filled from. BadInput (nothing
  // changes) for an unknown table or a stretch past address 65535. Returns the tables' size.
  std::size_t fill(const std::string& map, const std::vector<SimValues>& stretches);
  // The name of the map the tables were filled from, "" for none; set_map("") forgets it and
  // leaves the tables as they are.
  std::string map();
  void set_map(const std::string& map);
  // The state object, with the log entries after `seen` (at most 500). While a running TCP
  // server cannot take new connections, "accepting" is false and "error" and "hint" say why.
  // "devices" is devices_state(); the settings carry "gateway" and "maxClients" too.
  Json state(std::int64_t seen);
  // {"status", "label", "requests"} for the engine's /state.
  Json summary();
  // Stopped by a failure: a start that could not use its port, or a line lost while it ran.
  // False again after a start or a stop.
  bool failed();

  // ---- The server of a plant: several devices, each its own unit ----
  // The simulator is one server of the plant (plant/plant.hpp): a line (serial, Modbus TCP or
  // RTU over TCP) with up to 247 devices behind it. The routes above (start with "unit" and
  // "size", read, write, clear, fill, map, faults) act on the first device and on the server's
  // own faults, as they did when it held one device.
  //
  // Routing: a request for a unit goes to the device with that unit while it is on. Unit 0 is
  // a broadcast: every device that is on takes a write, nobody replies. A unit with no device
  // that is on: silence on a serial line and RTU over TCP; on Modbus TCP exception 0x0B when
  // the server is a gateway, silence when not. With the server's anyUnit fault, such a unit is
  // answered by the first device (as before). On Modbus TCP unit 0 and 255 reach the only
  // device of a server that has one (as before); with several, 0 is a broadcast and 255 absent.
  // Faults: the server's first (drop, exception), then the device's own; the reply waits the
  // server's delayMs plus the device's. The log's entries and the device's counters say which
  // device answered.
  //
  // Generators: a device's generated registers are brought up to the monotonic time of each
  // master request that reads them, before the device answers (so no master sees a stale
  // value); a master's write to a generated register merges into its span and is given to the
  // generator (pause or ignore, as it is set). Page reads (read(), plant data) show the values
  // the generators have now without counting as a master's read (a perRead counter stands
  // still); the page's write() is handled as a master's write.

  // Puts `config` in place as the server's whole content (line settings, gateway, maxClients,
  // faults, devices with their tables, maps and generators, started afresh), stopping the server
  // first when it runs. Log, counters and requests heard stay. Never starts it. BadInput (as
  // server_from_json words it) leaves everything as it was.
  void configure(const plant::ServerConfig& config);
  // The server as it stands: settings, options, faults, devices with their tables (generated
  // registers as last served) and generators. The id is "" (the plant knows it).
  plant::ServerConfig config();
  // Line settings (merged into the current ones, checked as start() checks them; "unit" and
  // "size" apply to the first device), gateway and maxClients. A running server is restarted
  // with them: TransportError when that fails (the server is then stopped with the error).
  // BadInput for a setting start() refuses, or a unit another device has.
  void set_line(const Json& raw, bool gateway, const SimConnections& connections);
  // Adds `device`, or replaces the one with its unit, while the server goes on serving. Without
  // `with_tables` an existing device keeps its table contents (cut or grown to the new size)
  // and a new one starts with zeros. Generators whose config is unchanged go on from where they
  // are; the others start afresh. BadInput (nothing changes) for a device that server_from_json
  // refuses, or more than 247 devices.
  void put_device(const plant::DeviceConfig& device, bool with_tables);
  // Removes the device with that unit: NotFound when there is none, BadInput for the last one
  // ("A server keeps at least one device.").
  void remove_device(int unit);
  // One device as it stands (as config() gives it); NotFound ("Server has no unit 5.").
  plant::DeviceConfig device_config(int unit);
  // Restarts the device's generators (all, or the one whose span starts at `table`/`address`):
  // unpaused, from their first value. NotFound for an unknown unit or generator.
  void restart_generators(int unit, std::optional<std::pair<std::string, std::int64_t>> at = std::nullopt);
  // What `config` would make on `unit` from now for `seconds`, every `step_s` (the editor's
  // preview, before the generator is applied): a fresh generator's Generator::preview, a
  // follow reading its source from the device (a copy of the generator there, or the register
  // as it stands). Changes nothing. NotFound for an unknown unit; BadInput as Generator.
  std::vector<plant::PreviewPoint> preview(int unit, const plant::GeneratorConfig& config, double seconds,
                                           double step_s);
  // Table access by unit, as read() and write() above do for the first device; NotFound for
  // an unknown unit, BadInput as above. A table can be read and written whether the device is
  // on or off.
  std::vector<int> read(int unit, const std::string& table, std::int64_t start, std::int64_t count);
  void write(int unit, const std::string& table, std::int64_t address, const std::vector<std::int64_t>& values);
  // Sets a whole table from `runs` at once (all addresses not in a run become 0): the CSV
  // import. BadInput for a run past the table's size. Generated registers in it are written as
  // the page's write() writes them.
  void set_table(int unit, const std::string& table, const std::vector<plant::TableRun>& runs);
  // The devices for the state objects: [{"unit", "name", "on", "map", "size", "requests",
  // "replies", "exceptions", "dropped", "generators": [{"table", "address", "kind", "paused"}]}].
  Json devices_state();
  // Called with no lock of the simulator's held whenever something a plant keeps has changed
  // (settings, faults, devices, tables, generators; a master's write included). The plant's
  // saver hooks in here; set once, before any server runs.
  void on_change(std::function<void()> hook);
  // The routing table as it stands (for SimBus).
  std::shared_ptr<const SimRoutes> routes() const { return routes_.load(); }
  bool gateway() const { return gateway_; }
  double char_s() const { return char_s_; }

  TrafficLog& log() { return log_; }
  // The number of the last request heard (0 before any); kept across runs.
  std::int64_t request_seq();
  // The requests heard after the one numbered `seq` that are still kept (at most
  // SIM_REQUESTS_KEPT), oldest first. A test of a master asks for those since it began.
  std::vector<SimRequest> requests_since(std::int64_t seq);
  // Grows whenever table contents change in a way a page should redraw.
  std::int64_t version();
  std::size_t size();
  void count(const std::string& key);

  // Responder callback and device write report; called on responder threads.
  void _event(const std::string& kind, const std::string& text, ByteView data);
  // The TCP server's report on taking connections (see AcceptReport); called on its accept thread.
  void _accepting(const std::string& reason, const std::string& hint);
  // A master wrote to a device's table; `unit` (when above 0) is the device's, for the list of
  // writes the page shows.
  void _written(const std::string& table, int address, int count, int unit = 0);
  // A request reached a unit this simulator serves (or all of them); called on responder threads.
  void _heard(int unit, ByteView pdu);

 private:
  void _shutdown();
  void run_serial(std::shared_ptr<SerialTransport> transport, std::shared_ptr<SimBus> bus,
                  std::shared_ptr<std::atomic<bool>> stop);
  void fail_start(const std::string& error, const std::string& hint);
  // The first device.
  std::shared_ptr<plant::PlantDevice> device();
  std::shared_ptr<plant::PlantDevice> device(int unit);  // NotFound for an unknown unit
  std::vector<std::shared_ptr<plant::PlantDevice>> devices();
  // Where a message about a unit of this server begins: "Server 'main', unit 3" or "Unit 3".
  std::string where(int unit);
  // "Server 'main'", or "The server" while the plant has given it no id.
  std::string server_name();
  // What protects the server in a config (the rest is plant_config's): devices 1 to 247 with
  // units unique, each as check_device wants it, connection rules within their ranges. BadInput.
  static void check_server(const plant::ServerConfig& config);
  // Publishes `devices` as the server's devices (routes included), with the first one's unit
  // and size in the settings. Caller holds lock_.
  void put_devices(std::vector<std::shared_ptr<plant::PlantDevice>> devices);
  void publish_routes();
  Json counters();
  // Tells the plant that something it keeps has changed.
  void changed();
  void bump_version();

  TrafficLog log_{5000};
  std::atomic<std::shared_ptr<const SimFaults>> faults_;
  // Requests and replies carry an MBAP header (mode "tcp") rather than a slave byte and CRC.
  std::atomic<bool> mbap_{false};
  std::atomic<std::int64_t> requests_{0};
  std::atomic<std::int64_t> replies_{0};
  std::atomic<std::int64_t> exceptions_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> ignored_{0};

  std::recursive_mutex lock_;
  std::shared_ptr<std::atomic<bool>> stop_;      // guarded by lock_: the current run's flag
  std::shared_ptr<SerialTransport> transport_;   // guarded by lock_
  // Guarded by lock_: the serial run's thread, joined by the next _shutdown() on any other
  // thread (a run that fails shuts itself down and leaves its thread to be joined later).
  std::thread serial_thread_;
  std::unique_ptr<TcpServer> server_;            // guarded by lock_
  std::shared_ptr<SimBus> bus_;                  // guarded by lock_

  // Leaf lock, taken alone for a single append or copy: guards heard_ and heard_seq_.
  std::mutex heard_lock_;
  std::deque<SimRequest> heard_;  // oldest first, at most SIM_REQUESTS_KEPT
  std::int64_t heard_seq_ = 0;

  std::mutex small_;
  Json settings_;                      // guarded by small_
  std::string status_ = "stopped";     // guarded by small_
  bool failed_ = false;                // guarded by small_: see failed()
  std::string error_;                  // guarded by small_
  std::string hint_;                   // guarded by small_
  // Guarded by small_: why the running TCP server takes no new connections, and what to do;
  // empty while it takes them. Shown in place of error_ and hint_ while running.
  std::string accept_error_;
  std::string accept_hint_;
  std::string label_;                  // guarded by small_
  Json other_counts_ = Json::object(); // guarded by small_: counters beyond the five
  std::int64_t version_ = 0;           // guarded by small_
  std::deque<Json> writes_;            // guarded by small_: newest first, at most 50
  // Guarded by small_: the devices in the server's order, never empty; the first is the one
  // the single-device routes act on. Changed only with lock_ held as well.
  std::vector<std::shared_ptr<plant::PlantDevice>> devices_;
  std::string id_;                     // guarded by small_: the plant's id for it, for messages
  // Read by every request for an absent unit; true as a lone simulator has always been.
  std::atomic<bool> gateway_{true};
  SimConnections connections_;         // guarded by small_
  // One character's time on the line (11 bits at the settings' baud rate), for fault rules
  // that count in characters; set by each start.
  std::atomic<double> char_s_{11.0 / 9600};
  std::atomic<std::shared_ptr<const SimRoutes>> routes_;

  // Set once before any run; called with no lock held.
  std::function<void()> on_change_;
};

// The process-wide simulator: the plant's first server (plant/plant.hpp), made on first use
// and never destroyed.
Simulator& simulator();

}  // namespace tolvane
