#include "poller.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "maps/point_value.hpp"
#include "protocol/errors.hpp"
#include "util/clock.hpp"

namespace tolvane {

namespace {

// The read function whose blocks show what a write function changed, or 0 for none.
int read_function_for(int write_function) {
  switch (write_function) {
    case WRITE_SINGLE_COIL:
    case WRITE_MULTIPLE_COILS: return READ_COILS;
    case WRITE_SINGLE_REGISTER:
    case WRITE_MULTIPLE_REGISTERS:
    case MASK_WRITE_REGISTER: return READ_HOLDING_REGISTERS;
    default: return 0;
  }
}

// Blocks copied per turn of the lock by a snapshot: a few microseconds of pointer copies, so
// the polling thread never waits long for its turn.
constexpr std::size_t SNAPSHOT_CHUNK = 256;

using Text = BlockState::Text;

Text text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

// The snapshot's `"values":[...],"valuesAt":t` for a good poll, and the values of the block's
// points: worked out here, once per poll on the polling thread, so that /state only copies them.
Text values_json(const Block& block, const std::vector<int>& values, double at) {
  std::string out = "\"values\":" + dump_json(Json(values)) + ",\"valuesAt\":" + dump_json(Json(at));
  if (block.points) {
    Json points = Json::object();
    for (const maps::Point& point : *block.points) points[point.name] = maps::point_value(point, values, block.address);
    out += ",\"points\":" + dump_json(points);
  }
  return text(std::move(out));
}

// The snapshot's `"last":{...}`, the outcome with "at" added.
Text last_json(Json last, double at) {
  last["at"] = at;
  return text("\"last\":" + dump_json(last));
}

// What a snapshot copies of one block under the lock.
struct SnapshotEntry {
  Text id_json;
  std::int64_t polls = 0;
  std::int64_t good = 0;
  std::int64_t failed = 0;
  Text values_json;
  Text last_json;
};

}  // namespace

void Poller::check_block_count(std::size_t count) {
  if (count > MAX_BLOCKS) {
    throw BadInput("A setup holds at most " + std::to_string(MAX_BLOCKS) + " blocks; this one has " +
                   std::to_string(count) + ".");
  }
}

Poller::Poller(MasterSource live_master, ResultCallback on_result)
    : live_master_(std::move(live_master)), on_result_(std::move(on_result)), thread_([this] { _run(); }) {}

Poller::~Poller() {
  shutdown();
  if (thread_.joinable()) thread_.join();
}

void Poller::shutdown() {
  std::lock_guard guard(mutex_);
  stopping_ = true;
  signal_.notify_all();
}

void Poller::_wake() {
  std::lock_guard guard(mutex_);
  wake_ = true;
  signal_.notify_all();
}

void Poller::_wait(double seconds) {
  std::unique_lock guard(mutex_);
  signal_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return wake_ || stopping_; });
  wake_ = false;
}

bool Poller::_current(const StatePtr& state) const {
  const auto found = by_id_.find(state->block.id);
  return found != by_id_.end() && found->second == state;
}

std::int64_t Poller::set_blocks(const std::vector<Block>& blocks, std::optional<std::int64_t> based_on) {
  check_block_count(blocks.size());
  return blocks_revision_.change(based_on, [&] { _replace_blocks(blocks); });
}

void Poller::_replace_blocks(const std::vector<Block>& blocks) {
  // The ids' JSON text is made before the lock is taken: it is the only part of a new state
  // that costs more than a copy.
  std::vector<Text> id_texts;
  id_texts.reserve(blocks.size());
  for (const Block& block : blocks) id_texts.push_back(text(dump_json(Json(block.id))));
  {
    std::lock_guard guard(mutex_);
    auto states = std::make_shared<std::vector<StatePtr>>();
    states->reserve(blocks.size());
    std::unordered_map<std::string, StatePtr> by_id;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& block = blocks[i];
      StatePtr state;
      if (const auto old = by_id_.find(block.id); old != by_id_.end() && old->second->block.key() == block.key()) {
        state = old->second;  // same request: counts, values and schedule carry on
      } else {
        state = std::make_shared<BlockState>();
        state->id_json = id_texts[i];
      }
      state->block = block;
      if (const auto seen = by_id.find(block.id); seen != by_id.end()) {
        // A repeated id keeps its first place in the list and its last description.
        std::replace(states->begin(), states->end(), seen->second, state);
        seen->second = state;
      } else {
        states->push_back(state);
        by_id.emplace(block.id, state);
      }
    }
    states_ = std::move(states);
    by_id_ = std::move(by_id);
    ++version_;
  }
  _wake();
}

void Poller::start() {
  {
    std::lock_guard guard(mutex_);
    const double now = monotonic_seconds();
    for (const auto& state : *states_) state->next_due = now;
    running_ = true;
  }
  _wake();
}

void Poller::stop() {
  running_ = false;
  _wake();
}

void Poller::hold() {
  std::lock_guard guard(mutex_);
  ++holds_;
}

void Poller::release() {
  {
    std::lock_guard guard(mutex_);
    if (holds_ == 0 || --holds_ > 0) return;
    // As after a start: the blocks were not read while held, so every one is due now.
    const double now = monotonic_seconds();
    for (const auto& state : *states_) state->next_due = now;
  }
  _wake();
}

void Poller::reset_counts() {
  std::lock_guard guard(mutex_);
  for (const auto& state : *states_) {
    state->polls = 0;
    state->good = 0;
    state->failed = 0;
  }
  ++version_;
}

void Poller::refresh(std::int64_t slave, int write_function, std::int64_t address, std::int64_t count) {
  const int function = read_function_for(write_function);
  if (function == 0) return;
  {
    std::lock_guard guard(mutex_);
    const double now = monotonic_seconds();
    for (const auto& state : *states_) {
      const Block& block = state->block;
      // An impossible block is never read, and its numbers must not overflow the test below.
      if (block.address < 0 || block.address > 65535 || block.quantity < 1 || block.quantity > 65536) continue;
      const bool same_slave = slave == 0 || block.slave == slave;
      const bool overlaps = block.address < address + count && address < block.address + block.quantity;
      if (block.function == function && same_slave && overlaps) state->next_due = now;
    }
  }
  _wake();
}

std::string Poller::snapshot_text() const {
  StateList list;
  {
    std::lock_guard guard(mutex_);
    list = states_;
  }
  std::vector<SnapshotEntry> entries(list->size());
  for (std::size_t from = 0; from < entries.size(); from += SNAPSHOT_CHUNK) {
    const std::size_t to = std::min(entries.size(), from + SNAPSHOT_CHUNK);
    std::lock_guard guard(mutex_);
    for (std::size_t i = from; i < to; ++i) {
      const BlockState& state = *(*list)[i];
      entries[i] = {state.id_json, state.polls, state.good, state.failed, state.values_json, state.last_json};
    }
  }
  // Joined by hand rather than through a JSON object, whose ordered members make every
  // insertion walk all earlier ones; the pieces are JSON text already.
  static const std::string NO_VALUES = "\"values\":null,\"valuesAt\":null";
  static const std::string NO_LAST = "\"last\":null";
  constexpr std::size_t COUNTS = 96;  // room for the keys and numbers of the three counts
  std::size_t size = 2;
  for (const SnapshotEntry& entry : entries) {
    size += entry.id_json->size() + COUNTS + (entry.values_json ? entry.values_json->size() : NO_VALUES.size()) +
            (entry.last_json ? entry.last_json->size() : NO_LAST.size());
  }
  std::string out;
  out.reserve(size);
  out += '{';
  for (const SnapshotEntry& entry : entries) {
    if (out.size() > 1) out += ',';
    out += *entry.id_json;
    out += ":{\"polls\":";
    out += std::to_string(entry.polls);
    out += ",\"good\":";
    out += std::to_string(entry.good);
    out += ",\"failed\":";
    out += std::to_string(entry.failed);
    out += ',';
    out += entry.values_json ? *entry.values_json : NO_VALUES;
    out += ',';
    out += entry.last_json ? *entry.last_json : NO_LAST;
    out += '}';
  }
  out += '}';
  return out;
}

Json Poller::snapshot() const { return Json::parse(snapshot_text()); }

std::vector<Block> Poller::blocks() const {
  std::lock_guard guard(mutex_);
  std::vector<Block> list;
  for (const auto& state : *states_) list.push_back(state->block);
  return list;
}

std::optional<Result> Poller::poll_now(const std::string& id) {
  const std::shared_ptr<Master> master = live_master_();
  if (!master) return std::nullopt;
  return poll_now(id, *master);
}

std::optional<Result> Poller::poll_now(const std::string& id, Master& master) {
  StatePtr state;
  Block block;
  {
    std::lock_guard guard(mutex_);
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return std::nullopt;
    state = found->second;
    block = state->block;
  }
  return _poll(state, block, master);
}

Result Poller::_poll(const StatePtr& state, const Block& block, Master& master, double* started) {
  const Request request = read_request(block.slave, block.function, block.address, block.quantity);
  Result result;
  {
    // The line is taken here rather than inside execute() so that the schedule learns when the
    // read really began: one that queued behind another transaction began late.
    std::unique_lock line(master.lock());
    if (started) *started = monotonic_seconds();
    result = master.execute(request);
  }
  // The outcome's text is made here, once per poll and outside the lock, so that no snapshot
  // has to.
  const double now = wall_seconds();
  Text values = result.ok ? values_json(block, result.values.value_or(std::vector<int>{}), now) : nullptr;
  Text last = last_json(result.as_dict(), now);
  bool recorded = false;
  {
    std::lock_guard guard(mutex_);
    // The list may have changed during the transaction; an outcome belongs only to the block
    // it was read for, never to a new block that took over the id.
    if (_current(state)) {
      ++state->polls;
      if (result.ok) {
        ++state->good;
        state->values_json = std::move(values);
      } else {
        ++state->failed;
      }
      state->last_json = std::move(last);
      ++version_;
      recorded = true;
    }
  }
  if (recorded && on_result_) {
    try {
      on_result_(block, result);
    } catch (...) {
      // The recorder's trouble never disturbs polling; it reports its own failures.
    }
  }
  return result;
}

void Poller::_record_failure(const StatePtr& state, const std::string& error, const std::string& kind) {
  Text last = last_json(Json{{"ok", false}, {"error", error}, {"kind", kind}}, wall_seconds());
  std::lock_guard guard(mutex_);
  if (!_current(state)) return;
  ++state->failed;
  state->last_json = std::move(last);
  ++version_;
}

void Poller::_poll_scheduled(const StatePtr& state, const Block& block, double planned, Master& master) {
  double started = monotonic_seconds();  // a read that never reached the line began now
  try {
    _poll(state, block, master, &started);
  } catch (const BadInput& error) {
    _record_failure(state, error.what(), "config");
  } catch (const std::exception& error) {
    _record_failure(state, std::string("Polling failed inside the program: ") + error.what(), "internal");
  }
  std::lock_guard guard(mutex_);
  // A write or a start during the poll brought the block forward again; that stands.
  if (state->next_due != planned) return;
  const double interval = state->block.interval;
  // On schedule (the read began before the block's next turn), the plan goes on from the
  // planned time rather than from when the read ended, so the rate does not drift by each
  // read's duration. A block that began a whole interval or more late (new, stalled, after a
  // lost line) goes on from when this read began: its old plan would make it due again at once
  // and read it twice in a row.
  state->next_due = started < planned + interval ? planned + interval : started + interval;
}

void Poller::_pass() {
  const std::shared_ptr<Master> master = live_master_();
  if (!running_ || !master || master->broken()) {
    _wait(IDLE_WAIT);
    return;
  }
  StatePtr due;
  Block block;
  double planned = 0.0;
  double wait = IDLE_WAIT;
  {
    std::lock_guard guard(mutex_);
    const double now = monotonic_seconds();
    double earliest = std::numeric_limits<double>::infinity();
    for (const auto& state : *states_) {
      // While held nothing is due: someone else has the line, and release() wakes the thread.
      // Checked under the lock hold() takes, so no read is picked after hold() has returned.
      if (holds_ > 0 || !state->block.enabled) continue;
      earliest = std::min(earliest, state->next_due);
      // Strictly smaller: on a tie the block that comes first in the list goes first.
      if (state->next_due <= now && (!due || state->next_due < due->next_due)) due = state;
    }
    if (due) {
      block = due->block;
      planned = due->next_due;
    } else if (earliest != std::numeric_limits<double>::infinity()) {
      wait = std::clamp(earliest - now, SHORTEST_WAIT, IDLE_WAIT);
    }
  }
  if (!due) {
    _wait(wait);
    return;
  }
  _poll_scheduled(due, block, planned, *master);
}

void Poller::_run() {
  pthread_setname_np(pthread_self(), "poller");
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
    }
    try {
      _pass();
    } catch (...) {
      // Nothing in a pass is meant to throw; if something does, the thread pauses and goes on.
      _wait(IDLE_WAIT);
    }
  }
}

}  // namespace tolvane
