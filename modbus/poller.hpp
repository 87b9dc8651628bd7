#pragma once

// Reads the page's blocks of coils and registers in the background, every block at its own
// interval, and keeps for each its counts, its latest values and the outcome of its latest
// read. One thread issues the reads strictly one after another and always takes the block that
// has waited longest past its due time, so a slow or silent device delays the others just as
// it would on a real bus.
//
// Schedule: a read that began before its block's next turn keeps the plan (next = planned +
// interval), so the rate does not drift by the reads' durations. A block that fell behind by a
// whole interval or more (a new block, a slow device, a stall, a lost line) is read once when it
// can be and is next due one interval after that read began: two reads of a block never follow
// each other within less than its interval because of lateness, and missed reads are never
// made up in a burst.
//
// A list holds at most MAX_BLOCKS blocks, and the snapshot that /state sends costs time linear
// in the list's size: each block keeps its latest values and outcome as JSON text, written once
// per poll on the polling thread, and a snapshot joins those texts without holding the lock
// over the whole list. A page asking for the snapshot, however often and however long the list,
// never holds the schedule up for longer than it takes to copy a few hundred counters.
//
// Thread-safe. mutex_ guards the block states, the hold count, the wake and stop flags, and
// every change of version_. It is a leaf lock: the live-master accessor, the transaction (which
// takes the master's lock), the result callback, the JSON text of an outcome and the joining of
// a snapshot all run with it released. running_ and version_ are atomics, read without it. The
// thread ("poller") runs from construction until shutdown() or destruction; while idle it
// sleeps on its wake signal, at most 0.2 s at a time. The block list's revision
// (blocks_revision_) has a lock of its own, taken before mutex_ and only by set_blocks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "maps/point.hpp"
#include "master/master.hpp"
#include "util/json.hpp"
#include "util/revision.hpp"

namespace tolvane {

// One block as the page describes it. Numbers are kept as given: a description the request
// builder refuses is accepted here and fails with kind "config" whenever it is polled.
struct Block {
  std::string id;  // unique within the list
  std::int64_t slave = 0;
  std::int64_t function = 0;  // 1 coils, 2 discrete inputs, 3 holding, 4 input registers
  std::int64_t address = 0;
  std::int64_t quantity = 0;
  double interval = 1.0;  // seconds between reads
  bool enabled = true;    // a disabled block stays in the list but is never scheduled
  // The points of a register map this block reads, whose values are worked out after every
  // good read (see BlockState::values_json); none for a block of bare registers. Shared, as
  // the list's copies of a block all hold the same points.
  std::shared_ptr<const std::vector<maps::Point>> points = nullptr;

  // What decides the request; interval and enabled are not part of it.
  auto key() const { return std::tie(slave, function, address, quantity); }
};

// One block's schedule, counts and latest outcome. Guarded by the poller's mutex_, except
// id_json, which is set before the state joins the list and never changes after.
struct BlockState {
  using Text = std::shared_ptr<const std::string>;

  Block block;
  Text id_json;           // the id as a JSON string
  double next_due = 0.0;  // monotonic seconds
  std::int64_t polls = 0;
  std::int64_t good = 0;
  std::int64_t failed = 0;
  // The snapshot's members as JSON text, replaced whole (never changed in place), so that a
  // snapshot takes them by pointer: `"values":[...],"valuesAt":<wall-clock seconds>` of the
  // latest good poll, kept through failures (with `,"points":{name: value}` for a block that
  // reads a map's points, see maps::point_value), and `"last":{...}`, the latest outcome with "at".
  // Null before the first of each.
  Text values_json;
  Text last_json;
};

class Poller {
 public:
  // The session's master while it is connected, else null.
  using MasterSource = std::function<std::shared_ptr<Master>()>;
  // Called after every completed poll, scheduled or immediate, with the lock released.
  using ResultCallback = std::function<void(const Block&, const Result&)>;

  static constexpr double IDLE_WAIT = 0.2;   // longest sleep between scheduling passes, seconds
  static constexpr double SHORTEST_WAIT = 0.005;
  // The most blocks a list may hold: far beyond any setup a person makes on a page (a full
  // Modbus address space in blocks of 125 registers is 525 blocks per function and slave),
  // and small enough that a snapshot of every one with 125 values (about 15 MB) is built and
  // sent in a fraction of a second.
  static constexpr std::size_t MAX_BLOCKS = 10000;

  // Throws BadInput "A setup holds at most 10000 blocks; this one has <count>." when `count`
  // is above MAX_BLOCKS.
  static void check_block_count(std::size_t count);

  explicit Poller(MasterSource live_master, ResultCallback on_result = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Replaces the list. A block whose id and key are unchanged keeps its state (counts, values,
  // last outcome, schedule) and takes the new description; any other starts fresh and is due
  // at once. A repeated id leaves one state, with the last description of that id.
  // Every call raises the list's revision by one and returns the new one. With `based_on`, the
  // list is replaced only when that is still the current revision; otherwise nothing changes
  // and StaleRevision is thrown (another writer replaced the list since). More than MAX_BLOCKS
  // blocks change nothing either: BadInput, as check_block_count says.
  std::int64_t set_blocks(const std::vector<Block>& blocks, std::optional<std::int64_t> based_on = std::nullopt);
  // Makes every block due now and polls from then on; a second start does so again. While the
  // poller is held, polling is switched on but waits for the release.
  void start();
  // Stops scheduling; a poll in progress finishes. Stays stopped through a hold and its release.
  void stop();
  // Keeps the poller off the line while someone else needs all of it (a search), whatever
  // start() and stop() say meanwhile; a poll in progress finishes. Holds nest.
  void hold();
  // Ends one hold. When the last one ends and polling is on, every block is due at once.
  void release();
  // Zeroes polls, good and failed of every block; values and last outcomes stay.
  void reset_counts();
  // Polls the block at once on the calling thread, whatever its schedule and enabled flag;
  // its next_due is untouched. Nothing when there is no such block or no live master.
  // Throws BadInput when the block's description is impossible.
  std::optional<Result> poll_now(const std::string& id);
  // The same through `master`, which the caller has made sure of (a route holding the line);
  // nothing when there is no such block.
  std::optional<Result> poll_now(const std::string& id, Master& master);
  // After a successful write: every block showing the written data (function 5 and 15 map to
  // coil blocks, 6, 16 and 22 to holding-register blocks; slave 0 matches every slave) whose
  // range overlaps [address, address + count) is due at once.
  void refresh(std::int64_t slave, int write_function, std::int64_t address, std::int64_t count);
  // {id: {"polls", "good", "failed", "values", "valuesAt", "last"}, ...} in block order, as
  // JSON text (invalid UTF-8 from a device replaced, as dump_json does). Takes the lock for a
  // few hundred blocks at a time, so each block's counters are as they were at one moment, not
  // necessarily the same moment for all; the list is the one current when it began.
  std::string snapshot_text() const;
  // The same, parsed.
  Json snapshot() const;
  // The current descriptions, in block order.
  std::vector<Block> blocks() const;
  // Ends the thread; the poller polls no more.
  void shutdown();

  // Polling is switched on; it reads nothing while held or without a live master.
  bool running() const { return running_; }
  // Goes up on set_blocks, reset_counts, every completed poll and every config failure.
  std::int64_t version() const { return version_; }
  // The block list's revision: goes up by one with every set_blocks, and with nothing else.
  std::int64_t blocks_revision() const { return blocks_revision_.current(); }

 private:
  using StatePtr = std::shared_ptr<BlockState>;
  using StateList = std::shared_ptr<const std::vector<StatePtr>>;

  void _run();
  // Replaces the list as set_blocks describes it.
  void _replace_blocks(const std::vector<Block>& blocks);
  // One scheduling pass: poll the most overdue block, or sleep until one falls due.
  void _pass();
  // Polls a due block and plans its next read from `planned`, the due time it was picked at.
  void _poll_scheduled(const StatePtr& state, const Block& block, double planned, Master& master);
  // Runs the block's read and records it; `started` (when given) receives the monotonic time
  // at which the read had the line. Throws BadInput for an impossible description.
  Result _poll(const StatePtr& state, const Block& block, Master& master, double* started = nullptr);
  // Records an outcome that is not a transaction's: a config failure or an internal fault.
  void _record_failure(const StatePtr& state, const std::string& error, const std::string& kind);
  // True while `state` is still the one the list holds for its id. Caller holds mutex_.
  bool _current(const StatePtr& state) const;
  // Sleeps until woken, stopped or `seconds` have passed, and clears the wake flag.
  void _wait(double seconds);
  void _wake();

  // Constant after construction.
  const MasterSource live_master_;
  const ResultCallback on_result_;

  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> version_{0};  // changed only under mutex_
  Revision blocks_revision_;  // its own lock, taken before mutex_ (by set_blocks only)

  mutable std::mutex mutex_;
  std::condition_variable signal_;                   // wake or stop
  bool wake_ = false;                                // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_
  int holds_ = 0;                                    // guarded by mutex_
  // Guarded by mutex_: the states in block order. The list itself is never changed, only
  // replaced, so that a snapshot takes it by pointer and walks it with the lock released.
  StateList states_ = std::make_shared<const std::vector<StatePtr>>();
  std::unordered_map<std::string, StatePtr> by_id_;  // guarded by mutex_

  std::thread thread_;  // last, so that it starts after everything it uses
};

}  // namespace tolvane
