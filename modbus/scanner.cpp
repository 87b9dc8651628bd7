#include "scanner.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "connections_search.hpp"
#include "protocol/errors.hpp"
#include "protocol/request.hpp"
#include "session.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

constexpr const char* CONNECTION_LOST = "The connection was lost.";
constexpr const char* NEEDS_TCP = "The connections search needs a Modbus TCP line: open one first.";

// How a search ends early; caught on the search's own thread.
struct Stopped {};
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole-number parameter: the member when present, else the default; a value that is no
// whole number takes the default too; then kept inside [low, high].
int param(const Json& body, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  std::int64_t value = fallback;
  if (body.is_object()) {
    if (const auto found = body.find(key); found != body.end()) value = whole_number(*found).value_or(fallback);
  }
  return static_cast<int>(std::clamp(value, low, high));
}

bool flag_param(const Json& body, const char* key, bool fallback) {
  if (!body.is_object()) return fallback;
  const auto found = body.find(key);
  return found == body.end() ? fallback : truthy(*found);
}

// A list parameter of the settings search, `what` naming its entries in messages: at most
// MAX_SEARCH_LIST entries, each through `convert` (nothing when it cannot be converted, which
// refuses the search with `invalid`); an empty or missing list, or one that is no list, takes
// the default.
template <typename T, typename Convert>
std::vector<T> list_param(const Json& body, const char* key, const std::string& what, const std::string& invalid,
                          std::vector<T> fallback, Convert convert) {
  if (!body.is_object()) return fallback;
  const auto found = body.find(key);
  if (found == body.end() || !found->is_array() || found->empty()) return fallback;
  if (found->size() > Scanner::MAX_SEARCH_LIST) {
    throw BadInput("A settings search tries at most " + std::to_string(Scanner::MAX_SEARCH_LIST) + " " + what +
                   "; this one lists " + std::to_string(found->size()) + ".");
  }
  std::vector<T> values;
  values.reserve(found->size());
  for (const Json& item : *found) {
    const std::optional<T> value = convert(item);
    if (!value) throw BadInput(invalid);
    values.push_back(*value);
  }
  return values;
}

Json device_params(const Json& body) {
  const int first = param(body, "first", 1, 1, 247);
  return {{"kind", "devices"},
          {"first", first},
          {"last", param(body, "last", 247, first, 247)},
          {"function", param(body, "function", 3, 1, 4)},
          {"address", param(body, "address", 0, 0, 65535)},
          {"timeoutMs", param(body, "timeoutMs", 200, 20, 10000)},
          {"identify", flag_param(body, "identify", true)}};
}

// Baud rates, stop bits and slave IDs are checked by the line as each combination is tried, so
// a search with one the line refuses fails there and puts the line back. A parity is checked
// here: it is the one entry that is text, which is kept in the parameters and shown in every
// state, so nothing but the line's three letters is taken in.
Json settings_params(const Json& body) {
  const auto bauds = list_param<int>(body, "bauds", "baud rates", "The bauds to try must be numbers.",
                                     {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200},
                                     [](const Json& v) -> std::optional<int> {
                                       const auto n = whole_number(v);
                                       if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
                                       return static_cast<int>(*n);
                                     });
  const auto parities = list_param<std::string>(body, "parities", "parities", "Parity must be N, E or O.",
                                                {"N", "E", "O"}, [](const Json& v) -> std::optional<std::string> {
                                                  if (v != "N" && v != "E" && v != "O") return std::nullopt;
                                                  return v.get<std::string>();
                                                });
  const auto stop_bits = list_param<double>(body, "stopBits", "stop-bit settings", "The stopBits to try must be numbers.",
                                            {1.0}, [](const Json& v) { return decimal_number(v); });
  const int first = param(body, "first", 1, 1, 247);
  return {{"kind", "settings"},
          {"bauds", bauds},
          {"parities", parities},
          {"stopBits", stop_bits},
          {"first", first},
          {"last", param(body, "last", first, first, 247)},
          {"function", param(body, "function", 3, 1, 4)},
          {"address", param(body, "address", 0, 0, 65535)},
          {"timeoutMs", param(body, "timeoutMs", 150, 20, 10000)},
          {"keepGoing", flag_param(body, "keepGoing", false)}};
}

Json register_params(const Json& body) {
  const int function = param(body, "function", 3, 1, 4);
  const int start = param(body, "start", 0, 0, 65535);
  return {{"kind", "registers"},
          {"slave", param(body, "slave", 1, 1, 247)},
          {"function", function},
          {"start", start},
          {"end", param(body, "end", static_cast<std::int64_t>(start) + 99, start, 65535)},
          {"step", param(body, "step", 10, 1, function <= 2 ? 2000 : 125)},
          {"timeoutMs", param(body, "timeoutMs", 300, 20, 10000)}};
}

Json connection_params(const Json& body) {
  return {{"kind", "connections"},
          {"max", param(body, "max", 100, CONNECTIONS_MAX_LOW, CONNECTIONS_MAX_HIGH)},
          {"slave", param(body, "slave", 1, 1, 247)}};
}

// The parameters a search of `kind` runs with, read from the request's body: only the known
// members, after defaults and bounds. Nothing else of the body is kept.
Json search_params(const std::string& kind, const Json& body) {
  if (kind == "devices") return device_params(body);
  if (kind == "settings") return settings_params(body);
  if (kind == "connections") return connection_params(body);
  return register_params(body);
}

std::int64_t slave_count(const Json& params) { return params["last"].get<int>() - params["first"].get<int>() + 1; }

std::int64_t combinations(const Json& params) {
  return static_cast<std::int64_t>(params["bauds"].size() * params["parities"].size() * params["stopBits"].size());
}

// The most probes a search of `params` makes: each slave ID at every combination for the
// settings search, each address for the registers search, each slave ID for the device search.
// With the lists at their bound the settings search's is 64^3 * 247, inside even 32 bits.
std::int64_t probes(const Json& params) {
  static_assert(std::int64_t{Scanner::MAX_SEARCH_LIST} * Scanner::MAX_SEARCH_LIST * Scanner::MAX_SEARCH_LIST * 247 <
                INT32_MAX);
  if (params["kind"] == "settings") return combinations(params) * slave_count(params);
  if (params["kind"] == "registers") return params["end"].get<int>() - params["start"].get<int>() + 1;
  if (params["kind"] == "connections") return params["max"].get<int>();
  return slave_count(params);
}

// Exceptions 10 and 11 come from a gateway, in place of the device it could not reach: no
// device answered.
bool gateway_without_device(const Result& result) {
  return result.kind == "exception" && (result.code == 10 || result.code == 11);
}

// A probe that nobody behind the line answered: a time-out, or a gateway saying so.
bool nobody(const Result& result) { return result.kind == "timeout" || gateway_without_device(result); }

std::string two_digits(int function) { return zero_padded(function, 2); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

Json rounded_ms(const Result& result) { return result.ms ? Json(round_ms(*result.ms)) : Json(); }

bool garbled(const Result& result) { return result.kind == "crc" || result.kind == "frame"; }

// A probe whose line failed ends the search with the line's own words.
void fail_on_transport(const Result& result) {
  if (result.kind == "transport") throw Failed(result.error);
}

// Keeps the poller off the line for as long as it lives.
class PollerHold {
 public:
  explicit PollerHold(Poller& poller) : poller_(poller) { poller_.hold(); }
  ~PollerHold() { poller_.release(); }
  PollerHold(const PollerHold&) = delete;
  PollerHold& operator=(const PollerHold&) = delete;

 private:
  Poller& poller_;
};

// Addresses in ascending order, grouped into runs without gaps, each with its values.
Json runs(const std::map<int, int>& readable) {
  Json found = Json::array();
  for (auto it = readable.begin(); it != readable.end();) {
    const int start = it->first;
    int end = start;
    Json values = Json::array();
    while (it != readable.end() && it->first == end) {
      values.push_back(it->second);
      ++end;
      ++it;
    }
    found.push_back({{"start", start}, {"end", end - 1}, {"values", std::move(values)}});
  }
  return found;
}

}  // namespace

Json Scanner::Job::as_json() const {
  return {{"kind", kind},       {"params", params},   {"done", done},       {"total", total},
          {"current", current}, {"found", found},     {"error", error},     {"running", running},
          {"stopped", stopped}, {"started", started}, {"finished", finished ? Json(*finished) : Json()}};
}

Scanner::Scanner(Session& session) : session_(session) {}

Scanner::~Scanner() {
  stop();
  join();
}

Json Scanner::start(const std::string& kind, const Json& params) {
  std::lock_guard thread_guard(thread_mutex_);
  {
    std::lock_guard guard(mutex_);
    if (job_ && job_->running) throw BadInput("A search is already running - stop it first.");
  }
  if (!session_._live_master()) throw BadInput("Connect first.");
  if (kind == "settings") {
    const std::string mode = session_.connection()["settings"]["mode"];
    if (mode != "serial" && mode != "demo") {
      throw BadInput("Finding the baud rate and parity only applies to a serial port.");
    }
  } else if (kind == "connections") {
    const std::string mode = session_.connection()["settings"]["mode"];
    if (mode != "tcp" && mode != "rtu-tcp") throw BadInput(NEEDS_TCP);
  } else if (kind != "devices" && kind != "registers") {
    throw BadInput("Unknown search " + quoted_input(kind) + ".");
  }
  Json read = search_params(kind, params);
  if (thread_.joinable()) thread_.join();  // the last search has ended; its thread is leaving

  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->total = probes(read);
  if (kind == "connections") job->found = ConnectionsFound().as_json();
  job->params = std::move(read);
  job->started = wall_seconds();
  Json snapshot;
  {
    std::lock_guard guard(mutex_);
    job_ = job;
    snapshot = job->as_json();
  }
  thread_ = std::thread([this, job] {
    // A thread's name holds at most 15 characters: "scan-connections" is cut to "scan-connection"
    // rather than refused, which would leave the thread under the program's name.
    pthread_setname_np(pthread_self(), ("scan-" + job->kind).substr(0, 15).c_str());
    _run(job);
  });
  return snapshot;
}

void Scanner::stop() {
  std::lock_guard guard(mutex_);
  if (job_) job_->cancel = true;
}

Json Scanner::status() const {
  std::lock_guard guard(mutex_);
  return job_ ? job_->as_json() : Json();
}

void Scanner::clear() {
  std::lock_guard guard(mutex_);
  if (job_ && !job_->running) job_.reset();
}

void Scanner::join() {
  std::lock_guard thread_guard(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

void Scanner::update(const JobPtr& job, const std::function<void(Job&)>& change) const {
  std::lock_guard guard(mutex_);
  change(*job);
}

void Scanner::checkpoint(const JobPtr& job) const {
  if (job->cancel) throw Stopped();
}

std::shared_ptr<Master> Scanner::live_master() const {
  auto master = session_._live_master();
  if (!master || master->broken()) throw Failed(CONNECTION_LOST);
  return master;
}

Result Scanner::read(Master& master, int slave, int function, int address, int quantity, double timeout) const {
  return master.execute(read_request(slave, function, address, quantity), timeout, 0, true);
}

void Scanner::_run(const JobPtr& job) {
  // Held rather than stopped: polling switched off or on by the user during the search stays
  // as the user left it, and never reads while the search has the line.
  const PollerHold hold(session_.poller());
  try {
    if (job->kind == "devices") {
      _devices(job);
    } else if (job->kind == "settings") {
      _settings(job);
    } else if (job->kind == "connections") {
      _connections(job);
    } else {
      _registers(job);
    }
  } catch (const Stopped&) {
    update(job, [](Job& j) { j.stopped = true; });
    session_.log().add("info", "Search stopped");
  } catch (const std::exception& error) {
    // A search fails as a whole and keeps what it found; the thread itself never ends in an
    // exception.
    update(job, [&](Job& j) { j.error = error.what(); });
    session_.log().add("error", std::string("Search failed: ") + error.what());
  }
  update(job, [](Job& j) {
    j.running = false;
    j.finished = wall_seconds();
    j.current.clear();
  });
}

Json Scanner::identity(Master& master, int slave, double timeout) const {
  Json gathered = Json::object();
  const Result device_id = master.execute(device_identification(slave, 1, 0), timeout, 0, true);
  if (device_id.ok && device_id.data.contains("objects")) {
    for (const auto& [name, text] : device_id.data["objects"].items()) gathered[name] = text;
  }
  const Result server_id = master.execute(report_server_id(slave), timeout, 0, true);
  if (server_id.ok && server_id.data.contains("text")) {
    gathered["Server ID"] = std::string(trimmed(server_id.data["text"].get<std::string>()));
  }
  return gathered;
}

void Scanner::_devices(const JobPtr& job) {
  const Json& p = job->params;
  const int first = p["first"].get<int>();
  const int last = p["last"].get<int>();
  const int function = p["function"].get<int>();
  const int address = p["address"].get<int>();
  const double timeout = p["timeoutMs"].get<int>() / 1000.0;
  const bool identify = p["identify"].get<bool>();

  session_.log().add("info", "Looking for devices: slave IDs " + std::to_string(first) + " to " + std::to_string(last) +
                                 ", function " + two_digits(function) + ", address " + std::to_string(address));
  int found = 0;
  for (int slave = first; slave <= last; ++slave) {
    checkpoint(job);
    update(job, [&](Job& j) { j.current = "Slave " + std::to_string(slave); });
    auto master = live_master();
    const Result result = read(*master, slave, function, address, 1, timeout);
    update(job, [](Job& j) { ++j.done; });
    fail_on_transport(result);
    if (result.kind == "timeout") continue;  // nobody there
    if (gateway_without_device(result)) {
      session_.log().add("info", "Slave " + std::to_string(slave) + " not found: the gateway answered with " +
                                     lower(result.error) + ".");
      continue;
    }

    std::string detail;
    if (result.ok) {
      detail = "Answered: " + (result.values && !result.values->empty() ? std::to_string(result.values->front()) : "");
    } else if (result.kind == "exception") {
      detail = "Answered with " + lower(result.error) + " - it is there, but not at that address or function.";
    } else {
      detail = "Something answered, but garbled - the baud rate or parity may be wrong, or two devices share this ID.";
    }
    Json element = {{"slave", slave},
                    {"ok", result.ok},
                    {"kind", result.ok ? "data" : result.kind},
                    {"ms", rounded_ms(result)},
                    {"detail", detail}};
    if (identify && !garbled(result)) element["identity"] = identity(*master, slave, 2 * timeout);
    update(job, [&](Job& j) { j.found.push_back(element); });
    ++found;
    session_.log().add("info", "Found slave " + std::to_string(slave) + ": " + detail);
  }
  session_.log().add("info", "Search finished: " + counted(found, "device") + " found");
}

void Scanner::_settings(const JobPtr& job) {
  const Json& p = job->params;
  const auto bauds = p["bauds"].get<std::vector<int>>();
  const auto parities = p["parities"].get<std::vector<std::string>>();
  const auto stop_bits = p["stopBits"].get<std::vector<double>>();
  const int first = p["first"].get<int>();
  const int last = p["last"].get<int>();
  const int function = p["function"].get<int>();
  const int address = p["address"].get<int>();
  const double timeout = p["timeoutMs"].get<int>() / 1000.0;
  const bool keep_going = p["keepGoing"].get<bool>();

  session_.log().add("info", "Trying " + counted(combinations(p), "setting combination") + " on slave IDs " +
                                 std::to_string(first) + " to " + std::to_string(last));

  const Json before = session_.connection()["settings"];
  // The user's own connect or disconnect during the search wins: every reopening here,
  // the last one included, happens only while no such change has come in between.
  const std::uint64_t generation = session_.generation();
  const auto reopen = [&](const Json& settings) { return session_.reopen_if(generation, settings, true); };

  // Tries the combinations in order; true when some slave answered.
  const auto try_combinations = [&] {
    bool answered_any = false;
    for (const int baud : bauds) {
      for (const std::string& parity : parities) {
        for (const double stop : stop_bits) {
          checkpoint(job);
          const std::string label = std::to_string(baud) + " 8" + parity + stop_bits_text(stop);
          update(job, [&](Job& j) { j.current = label; });
          Json settings = before;
          settings["baud"] = baud;
          settings["parity"] = parity;
          settings["stopBits"] = stop;
          if (!reopen(settings)) throw Stopped();
          bool answered = false;
          for (int slave = first; slave <= last && !answered; ++slave) {
            checkpoint(job);
            const std::string trying = label + " \u00b7 slave " + std::to_string(slave);
            update(job, [&](Job& j) { j.current = trying; });
            const Result result = read(*live_master(), slave, function, address, 1, timeout);
            update(job, [](Job& j) { ++j.done; });
            fail_on_transport(result);
            if (garbled(result)) {
              update(job, [&](Job& j) { j.current = trying + ": garbled reply"; });
              continue;
            }
            if (!result.ok && result.kind != "exception") continue;
            answered = true;
            const std::string detail = result.ok ? "Answered" : "Answered with " + lower(result.error);
            update(job, [&](Job& j) {
              j.found.push_back({{"baud", baud},
                                 {"parity", parity},
                                 {"stopBits", stop},
                                 {"slave", slave},
                                 {"ms", rounded_ms(result)},
                                 {"detail", detail}});
            });
            session_.log().add("info", "Slave " + std::to_string(slave) + " answers at " + label);
          }
          answered_any = answered_any || answered;
          if (answered && !keep_going) return true;
        }
      }
    }
    return answered_any;
  };

  bool answered = false;
  try {
    answered = try_combinations();
  } catch (...) {
    try {
      reopen(before);
    } catch (...) {
      // Restored as far as that succeeds; the search's own outcome is what it reports.
    }
    throw;
  }
  reopen(before);  // a line that will not reopen fails the search with the session's words
  if (!answered) session_.log().add("info", "No combination got an answer");
}

void Scanner::_registers(const JobPtr& job) {
  const Json& p = job->params;
  const int slave = p["slave"].get<int>();
  const int function = p["function"].get<int>();
  const int start = p["start"].get<int>();
  const int end = p["end"].get<int>();
  const int step = p["step"].get<int>();
  const double timeout = p["timeoutMs"].get<int>() / 1000.0;

  auto master = live_master();
  session_.log().add("info", "Mapping slave " + std::to_string(slave) + ", function " + two_digits(function) +
                                 ", addresses " + std::to_string(start) + " to " + std::to_string(end));
  const std::string silent =
      "Slave " + std::to_string(slave) + " is not answering - check it is there with Find devices first.";
  const auto record = [&](int at, int value) {
    update(job, [&](Job& j) { j.readable[at] = value; });
  };
  const auto anything_recorded = [&] {
    std::lock_guard guard(mutex_);
    return !job->readable.empty();
  };
  const auto publish = [&](std::int64_t done) {
    update(job, [&](Job& j) {
      j.done = done;
      j.found = runs(j.readable);
    });
  };

  int silent_blocks = 0;
  for (int at = start; at <= end;) {
    checkpoint(job);
    const int count = std::min(step, end - at + 1);
    update(job, [&](Job& j) { j.current = "Addresses " + std::to_string(at) + "-" + std::to_string(at + count - 1); });
    const Result result = read(*master, slave, function, at, count, timeout);
    fail_on_transport(result);
    if (result.ok) {
      for (int i = 0; i < count && result.values && i < static_cast<int>(result.values->size()); ++i) {
        record(at + i, (*result.values)[static_cast<std::size_t>(i)]);
      }
    } else if (result.kind == "exception" && result.code == 1) {
      throw Failed("Slave " + std::to_string(slave) + " does not support function " + two_digits(function) +
                   " at all (exception 01).");
    } else if (count > 1 && (result.kind == "exception" || result.kind == "timeout")) {
      // The block as a whole failed; its addresses one by one may still be there.
      bool any_single = false;
      for (int single = at; single < at + count; ++single) {
        checkpoint(job);
        update(job, [&](Job& j) { j.current = "Address " + std::to_string(single); });
        const Result one = read(*master, slave, function, single, 1, timeout);
        fail_on_transport(one);
        if (one.ok && one.values && !one.values->empty()) record(single, one.values->front());
        any_single = any_single || one.ok || (one.kind == "exception" && !gateway_without_device(one));
        publish(single - start + 1);
      }
      if (nobody(result) && !any_single && !anything_recorded()) throw Failed(silent);
    } else if (nobody(result) && !anything_recorded()) {
      if (++silent_blocks == 3) throw Failed(silent);
    }
    publish(at - start + count);
    at += count;
  }
  std::size_t readable = 0;
  {
    std::lock_guard guard(mutex_);
    readable = job->readable.size();
  }
  session_.log().add("info", "Mapping finished: " + std::to_string(readable) + " readable address" +
                                 (readable == 1 ? "" : "es"));
}

void Scanner::_connections(const JobPtr& job) {
  const Json settings = session_.connection()["settings"];
  const std::string mode = settings["mode"];
  if (mode != "tcp" && mode != "rtu-tcp") throw Failed(NEEDS_TCP);
  ConnectionsTarget target;
  target.host = settings["host"];
  target.port = settings["tcpPort"];
  target.framing = mode == "tcp" ? "tcp" : "rtu";
  target.slave = job->params["slave"];
  target.timeout = settings["timeoutMs"].get<int>() / 1000.0;
  target.max = job->params["max"];

  session_.log().add("info", "Opening up to " + counted(target.max, "connection") + " to " + target.host + ":" +
                                 std::to_string(target.port) + ", each reading holding register 0 of slave " +
                                 std::to_string(target.slave));
  ConnectionsFound latest;
  int tried = 0;
  ConnectionsHooks hooks;
  hooks.opening = [&](int k) {
    checkpoint(job);
    tried = k;
    update(job, [&](Job& j) {
      j.done = k - 1;
      j.current = "Connection " + std::to_string(k);
    });
  };
  hooks.checking = [&](int k) {
    checkpoint(job);
    const std::string current = "Asking connection " + std::to_string(k) + " of " + std::to_string(latest.accepted) + " again";
    update(job, [&](Job& j) { j.current = current; });
  };
  hooks.found = [&](const ConnectionsFound& found) {
    latest = found;
    const bool ended = found.beyond != Beyond::unknown;
    update(job, [&](Job& j) {
      j.found = found.as_json();
      if (ended) j.done = tried;
    });
  };
  try {
    const ConnectionsFound found = search_connections(target, hooks);
    session_.log().add("info", "Search finished: " + found.summary());
  } catch (const Stopped&) {
    // What is known stands; the sentence says where the stop came.
    const std::string summary =
        latest.beyond == Beyond::unknown
            ? "Accepted " + counted(latest.accepted, "connection") + " before the search was stopped."
            : latest.summary() + " The search was stopped before they were all asked again.";
    update(job, [&](Job& j) { j.found["summary"] = summary; });
    throw;
  } catch (const std::runtime_error& error) {
    throw Failed(error.what());
  }
}

}  // namespace tolvane
