/*
 * Turns raw JSON connection settings into checked ConnectionSettings and keeps the one live line
 * (a Master over a serial, TCP or demo transport) together with the status, error and hint a page
 * shows. Two mutexes work in tandem: lock_ serialises whole changes of the line (connect, reopen,
 * disconnect, a watchdog step), while state_ guards the fields read by any thread and is held only
 * briefly. A generation counter, raised by connect and disconnect, lets a reopen asked for earlier
 * see that it is stale and do nothing. A watchdog thread notices a broken master, marks the line
 * lost and reopens it with the last settings every RECONNECT_EVERY.
 */
#include "session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "device/mapped.hpp"
#include "protocol/errors.hpp"
#include "transport/demo.hpp"
#include "transport/serial.hpp"
#include "transport/tcp.hpp"
#include "util/clock.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace tolvane {

namespace {

constexpr const char* LOST_HINT = "Reconnecting as soon as it is back.";
constexpr const char* CONNECTION_LOST = "The connection is lost - reconnecting.";
constexpr const char* SEARCH_HAS_LINE = "A search is trying other line settings - try again in a moment.";
constexpr const char* SEARCH_HAS_LINE_HINT = "Stop the search to have the line to yourself.";
// Only these keys are taken from the caller's JSON; any other key is ignored, and a missing one
// keeps its default.
constexpr std::array<const char*, 13> SETTING_KEYS = {"mode",    "port",     "baud",      "dataBits", "parity",
                                                      "stopBits", "host",     "tcpPort",   "timeoutMs", "retries",
                                                      "gapMs",   "echo",     "noise"};
// The subset apply_timing may change on a live line without reopening it.
constexpr std::array<const char*, 5> TIMING_KEYS = {"timeoutMs", "retries", "gapMs", "echo", "noise"};

// Bounds as the messages write them: plain decimals, no trailing zeros.
std::string plain(double value) {
  // std::to_string writes six decimals, so a fraction is trimmed: 0.5 becomes "0.500000" and then
  // "0.5". A whole value never reaches the trimming, so "10" keeps its zero.
  if (value == std::trunc(value)) return std::to_string(static_cast<long long>(value));
  std::string text = std::to_string(value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

int whole_setting(const Json& settings, const char* key, int low, int high) {
  // at() cannot miss here: the callers pass a merged object that holds every default key.
  const std::optional<std::int64_t> value = whole_number(settings.at(key));
  if (!value) throw BadInput(std::string(key) + " must be a number.");
  if (*value < low || *value > high) {
    throw BadInput(std::string(key) + " must be between " + plain(low) + " and " + plain(high) + ".");
  }
  return static_cast<int>(*value);
}

double decimal_setting(const Json& settings, const char* key, double low, double high) {
  const std::optional<double> value = decimal_number(settings.at(key));
  if (!value) throw BadInput(std::string(key) + " must be a number.");
  if (*value < low || *value > high) {
    throw BadInput(std::string(key) + " must be between " + plain(low) + " and " + plain(high) + ".");
  }
  return *value;
}

}  // namespace

Json ConnectionSettings::as_json() const {
  return {{"mode", mode},
          {"port", port},
          {"baud", baud},
          {"dataBits", data_bits},
          {"parity", parity},
          {"stopBits", stop_bits == 1.5 ? Json(1.5) : Json(static_cast<int>(stop_bits))},
          {"host", host},
          {"tcpPort", tcp_port},
          {"timeoutMs", timeout_ms},
          {"retries", retries},
          {"gapMs", gap_ms},
          {"echo", echo},
          {"noise", noise}};
}

// Starts from the defaults and overlays the known keys, so the result is always a complete set.
// Each field is then checked in turn, and the first bad one throws BadInput with a message naming
// it.
ConnectionSettings normalize(const Json& raw) {
  Json merged = DEFAULT_SETTINGS.as_json();
  if (raw.is_object()) {
    for (const char* key : SETTING_KEYS) {
      if (const auto found = raw.find(key); found != raw.end()) merged[key] = *found;
    }
  }
  ConnectionSettings settings;
  const Json& mode = merged["mode"];
  // A non-string mode is dumped as JSON, so the number 5 is reported as the text 5 instead of
  // failing as a type error.
  const std::string mode_text = mode.is_string() ? mode.get<std::string>() : mode.dump();
  if (mode_text != "serial" && mode_text != "rtu-tcp" && mode_text != "tcp" && mode_text != "demo") {
    throw BadInput("Unknown connection type " + quoted_input(mode_text) + ".");
  }
  settings.mode = mode_text;
  settings.baud = whole_setting(merged, "baud", 50, 4000000);
  settings.data_bits = whole_setting(merged, "dataBits", 7, 8);
  const double stop_bits = decimal_setting(merged, "stopBits", 1, 2);
  // The range check lets 1.2 through, so this second test keeps only the three real values.
  if (stop_bits != 1 && stop_bits != 1.5 && stop_bits != 2) throw BadInput("Stop bits must be 1, 1.5 or 2.");
  settings.stop_bits = stop_bits;
  const Json& parity = merged["parity"];
  if (!parity.is_string() || (parity != "N" && parity != "E" && parity != "O")) {
    throw BadInput("Parity must be N, E or O.");
  }
  settings.parity = parity.get<std::string>();
  settings.tcp_port = whole_setting(merged, "tcpPort", 1, 65535);
  settings.timeout_ms = whole_setting(merged, "timeoutMs", TIMEOUT_MS_MIN, TIMEOUT_MS_MAX);
  settings.retries = whole_setting(merged, "retries", 0, 10);
  settings.gap_ms = whole_setting(merged, "gapMs", 0, 10000);
  settings.noise = decimal_setting(merged, "noise", 0, 1);
  settings.echo = truthy(merged["echo"]);
  settings.port = setting_text(merged["port"]);
  settings.host = setting_text(merged["host"]);
  check_port_name(settings.port);
  if (settings.host.size() > MAX_HOST_NAME) {
    throw BadInput("The host name is too long: at most " + std::to_string(MAX_HOST_NAME) + " characters.");
  }
  return settings;
}

Session::Session()
    : log_(std::make_shared<TrafficLog>()),
      stats_(std::make_shared<Stats>()),
      demo_bus_(tolvane::demo_bus()),
      poller_([this] { return _live_master(); },
              [this](const Block& block, const Result& result) { recorder_.on_result(block, result); }),
      watchdog_([this] { _watchdog(); }) {}

Session::~Session() {
  stopping_ = true;
  {
    std::lock_guard guard(wake_mutex_);
    wake_.notify_all();
  }
  watchdog_.join();
  disconnect();
}

std::string Session::status() const {
  std::lock_guard guard(state_);
  return status_;
}

// The label is read before state_ is taken, so the transport is never called under that lock.
std::string Session::become_connected(std::shared_ptr<Master> master) {
  std::string label = master->transport().label();
  std::lock_guard guard(state_);
  master_ = std::move(master);
  status_ = "connected";
  error_.clear();
  hint_.clear();
  label_ = label;
  return label;
}

void Session::set_state(std::string status, std::string error, std::string hint) {
  std::lock_guard guard(state_);
  status_ = std::move(status);
  error_ = std::move(error);
  hint_ = std::move(hint);
}

Json Session::connection() const {
  std::lock_guard guard(state_);
  // A closed line shows no label. Every mode other than tcp, including rtu-tcp and demo, is shown
  // as rtu framing.
  return {{"status", status_},
          {"label", status_ == "closed" ? "" : label_},
          {"error", error_},
          {"hint", hint_},
          {"framing", settings_.mode == "tcp" ? "tcp" : "rtu"},
          {"settings", settings_.as_json()}};
}

std::shared_ptr<Master> Session::require() const {
  std::unique_lock guard(state_);
  if (reopening_) {
    // The master is away only while a search puts the line on other settings, which takes a
    // moment (the wait for a transaction under way, then opening a serial port or the demo
    // line). Waiting beats answering: the line is not lost, and the request then has a real
    // answer from the line rather than an alarm the page would show and the user would chase.
    const double limit = DROP_WAIT + settings_.timeout_ms / 1000.0;
    // Example: with timeoutMs 1000, the wait is DROP_WAIT plus one second; the predicate returns
    // at once when the reopening ends sooner.
    reopened_.wait_for(guard, std::chrono::duration<double>(limit), [this] { return !reopening_; });
  }
  if (master_ && status_ == "connected") return master_;
  // The checks run in this order, so a closed line reads "Not connected" even while a reopening is
  // still flagged.
  if (status_ == "closed") throw TransportError("Not connected.", "Connect first, from the bar at the top.");
  if (reopening_) throw TransportError(SEARCH_HAS_LINE, SEARCH_HAS_LINE_HINT);
  throw TransportError(CONNECTION_LOST);
}

HeldLine Session::hold_line() const {
  // The master's turn is taken before state_, the same order _drop keeps: it releases state_
  // before waiting for the turn.
  for (;;) {
    std::shared_ptr<Master> master = require();
    std::unique_lock turn(master->lock());
    std::lock_guard guard(state_);
    // Still the session's master with the line's turn in hand: no drop can close it now
    // before the holder lets go. Otherwise a reopening took it meanwhile; require() waits for
    // that one.
    if (master_ == master) return {std::move(master), std::move(turn)};
  }
}

void Session::set_reopening(bool reopening) {
  std::lock_guard guard(state_);
  reopening_ = reopening;
  if (!reopening) reopened_.notify_all();
}

// Handed to the poller, so a lost or reopening line polls nothing instead of failing.
std::shared_ptr<Master> Session::_live_master() const {
  std::lock_guard guard(state_);
  return status_ == "connected" ? master_ : nullptr;
}

void Session::reset_stats() {
  stats_->reset();
  poller_.reset_counts();
}

std::pair<std::shared_ptr<Transport>, std::string> Session::_transport(const ConnectionSettings& s) const {
  if (s.mode == "serial") {
    if (s.port.empty()) {
      throw TransportError("Pick a COM port first.", "Plug in the USB adapter if the list is empty, then refresh it.");
    }
    // parity[0] is always one of N, E or O, since normalize checked it.
    return {std::make_shared<SerialTransport>(s.port, s.baud, s.data_bits, s.parity[0], s.stop_bits), "rtu"};
  }
  if (s.mode == "demo") {
    return {std::make_shared<DemoTransport>(demo_bus_, s.baud, s.parity[0], s.stop_bits, s.noise), "rtu"};
  }
  if (s.host.empty()) throw TransportError("Enter the IP address of the device or gateway.");
  return {std::make_shared<TcpTransport>(s.host, s.tcp_port), s.mode == "tcp" ? "tcp" : "rtu"};
}

std::shared_ptr<Master> Session::_open(const ConnectionSettings& s) const {
  auto [transport, framing] = _transport(s);
  transport->open();
  // Milliseconds become seconds here: a timeoutMs of 1500 gives a timeout of 1.5.
  return std::make_shared<Master>(transport, MasterOptions{.framing = framing,
                                                           .timeout = s.timeout_ms / 1000.0,
                                                           .retries = s.retries,
                                                           .gap = s.gap_ms / 1000.0,
                                                           .echo = s.echo,
                                                           .log = log_,
                                                           .stats = stats_});
}

// The master leaves master_ under state_ first, so require() and the poller stop handing it out
// before the wait for its transaction begins.
void Session::_drop() {
  std::shared_ptr<Master> master;
  {
    std::lock_guard guard(state_);
    master = std::move(master_);
    master_.reset();
  }
  if (!master) return;
  // A transaction under way gets a moment to finish; a line that hangs is closed under it.
  // Polled rather than try_lock_for: that one goes through pthread_mutex_clocklock, which the
  // thread sanitizer cannot follow, and a few milliseconds of lateness cost nothing here.
  std::unique_lock transaction(master->lock(), std::try_to_lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(DROP_WAIT);
  while (!transaction.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)transaction.try_lock();
  }
  // The turn, if taken, is held until the end of this function, so no new transaction starts while
  // the transport closes.
  master->transport().close();
}

void Session::connect(const Json& raw) {
  // Validated before anything is stopped or dropped, so bad input leaves the current line as it
  // was.
  const ConnectionSettings settings = normalize(raw);
  scanner_.stop();
  std::lock_guard session_lock(lock_);
  // Any reopen_if still holding an older generation returns false instead of replacing this
  // connection.
  ++generation_;
  _drop();
  {
    std::lock_guard guard(state_);
    settings_ = settings;
  }
  std::shared_ptr<Master> master;
  try {
    master = _open(settings);
  } catch (const TransportError& error) {
    // A failed connect leaves the session closed, not lost, so the watchdog does not retry it.
    set_state("closed", error.what(), error.hint());
    log_->add("error", std::string("Could not connect: ") + error.what(), {},
              {std::nullopt, std::nullopt, std::nullopt, "transport"});
    throw;
  }
  log_->add("info", "Connected - " + become_connected(master));
}

void Session::apply_timing(const Json& raw) {
  std::lock_guard session_lock(lock_);
  // Only the timing keys come from raw; every other setting stays as it is now, and normalize
  // still checks the whole set.
  Json merged;
  {
    std::lock_guard guard(state_);
    merged = settings_.as_json();
  }
  if (raw.is_object()) {
    for (const char* key : TIMING_KEYS) {
      if (const auto found = raw.find(key); found != raw.end()) merged[key] = *found;
    }
  }
  const ConnectionSettings settings = normalize(merged);
  std::shared_ptr<Master> master;
  {
    std::lock_guard guard(state_);
    settings_ = settings;
    master = master_;
  }
  // With no live master the new timings are only stored, and the next opened master gets them
  // through _open.
  if (!master) return;
  master->set_timeout(settings.timeout_ms / 1000.0);
  master->set_retries(settings.retries);
  master->set_gap(settings.gap_ms / 1000.0);
  master->set_echo(settings.echo);
  // Noise means something only to the demo line; on other transports it is stored and not applied.
  if (auto* demo = dynamic_cast<DemoTransport*>(&master->transport())) demo->set_noise(settings.noise);
}

void Session::reopen(const Json& raw, bool quiet) {
  std::lock_guard session_lock(lock_);
  reopen_if(generation_, raw, quiet);
}

bool Session::reopen_if(std::uint64_t generation, const Json& raw, bool quiet) {
  const ConnectionSettings settings = normalize(raw);
  std::lock_guard session_lock(lock_);
  // A connect or disconnect came after the caller took its generation, so this reopen no longer
  // applies.
  if (generation_ != generation) return false;
  // Until the line is open again (or lost), require() waits instead of calling it lost.
  set_reopening(true);
  // Clears reopening_ and wakes the waiters in require() on every way out, including a throw from
  // _drop or _open.
  struct Reopened {
    Session& session;
    ~Reopened() { session.set_reopening(false); }
  } reopened{*this};
  _drop();
  // Kept even when the line does not open: the watchdog then retries what was asked for last
  // (a search putting the line back retries the user's settings, not the last ones it tried).
  {
    std::lock_guard guard(state_);
    settings_ = settings;
  }
  std::shared_ptr<Master> master;
  try {
    master = _open(settings);
  } catch (const TransportError& error) {
    // Lost rather than closed, so the watchdog keeps retrying the settings stored above.
    set_state("lost", error.what(), error.hint());
    throw;
  }
  const std::string label = become_connected(master);
  if (!quiet) log_->add("info", "Reconnected - " + label);
  return true;
}

void Session::disconnect() {
  scanner_.stop();
  std::lock_guard session_lock(lock_);
  ++generation_;
  poller_.stop();
  // Read before the drop so that "Disconnected" is logged only when there was something to
  // disconnect.
  const std::string was = status();
  _drop();
  set_state("closed", "", "");
  if (was != "closed") log_->add("info", "Disconnected");
}

void Session::_watchdog() {
  while (!stopping_) {
    {
      std::unique_lock guard(wake_mutex_);
      // Wakes at each WATCHDOG_TICK, or at once when the destructor sets stopping_ and notifies.
      wake_.wait_for(guard, std::chrono::duration<double>(WATCHDOG_TICK), [this] { return stopping_.load(); });
    }
    if (stopping_) return;
    try {
      _check();
    } catch (...) {
      // One failed tick changes nothing; the next one tries again.
    }
  }
}

// The first look at the state takes only state_, so a quiet tick never waits on lock_ behind a
// slow connect.
void Session::_check() {
  std::shared_ptr<Master> seen;
  std::string status_seen;
  {
    std::lock_guard guard(state_);
    seen = master_;
    status_seen = status_;
  }
  if (status_seen == "connected" && seen && seen->broken()) {
    std::lock_guard session_lock(lock_);
    {
      std::lock_guard guard(state_);
      // The master is checked again under lock_: a connect or reopen may have replaced it since
      // the snapshot.
      if (master_ != seen) return;  // replaced meanwhile
    }
    const auto broken = seen->broken();
    set_state("lost", broken->what(), broken->hint().empty() ? LOST_HINT : broken->hint());
    log_->add("error", "Connection lost - reconnecting as soon as it is back", {},
              {std::nullopt, std::nullopt, std::nullopt, "transport"});
    _drop();
    // Counting from the loss makes the first reconnect attempt come RECONNECT_EVERY after it, not
    // at the next tick.
    last_attempt_ = monotonic_seconds();
    return;
  }
  if (status_seen != "lost" || monotonic_seconds() - last_attempt_ < RECONNECT_EVERY) return;

  std::lock_guard session_lock(lock_);
  ConnectionSettings settings;
  {
    std::lock_guard guard(state_);
    // A connect or disconnect may have taken the line out of the lost state while this step waited
    // for lock_.
    if (status_ != "lost") return;
    settings = settings_;
  }
  last_attempt_ = monotonic_seconds();
  std::shared_ptr<Master> master;
  try {
    master = _open(settings);
  } catch (const TransportError& error) {
    // A failed attempt keeps the status lost and only refreshes the error and hint shown, so the
    // next attempt follows RECONNECT_EVERY later.
    std::lock_guard guard(state_);
    error_ = error.what();
    hint_ = error.hint().empty() ? LOST_HINT : error.hint();
    return;
  }
  log_->add("info", "Reconnected - " + become_connected(master));
}

Session& session() {
  // Created on first use and never deleted, so the destructor does not run at process exit.
  static Session* const the_session = new Session();
  return *the_session;
}

}  // namespace tolvane
