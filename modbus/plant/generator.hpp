#pragma once

// A value generator: what drives a register range (or one bit) of a simulated device instead
// of holding still. A generator has a kind that says how its value moves with time, and the
// table, address, format, order and scale that turn the value into the registers a master
// reads (raw = value / scale, encoded by encode_point; a bit takes the value rounded to 0 or
// 1). Values are in the user's scaled units; times are monotonic seconds, as the caller's
// clock gives them (util/clock.hpp); durations in the JSON are milliseconds.
//
// Kinds and how their values are made:
//   constant, ramp, sine, square, noise, time: pure functions of the time since the start
//     (noise draws afresh on every read; time is the wall clock's Unix seconds, taken once at
//     the start and carried on by the monotonic clock, so a chart of the next minute is known).
//   counter: by time, start + the whole counts of ratePerSecond since the start (exact, in
//     closed form); perRead, one count per read. Past `wrap` it returns to `start`.
//   randomWalk: one move of at most +-step at every whole second since the start.
//   follow: a first-order lag toward gain * source + offset. The source is sampled every
//     FOLLOW_STEP seconds on a grid counted from the start and held in between, and the lag
//     is solved exactly over each piece.
// Integrating kinds (randomWalk, follow) keep their state from their last read and bring it up
// to the time of each read; a follow's source that reads as no number (NaN) holds it where it
// is. Tolerance: the values at a given instant do not depend on how often a master reads -
// equal draw for draw for randomWalk, within 1e-9 of the value's size for follow (rounding
// only) - as long as reads come less than CATCH_UP seconds apart. A longer silence counts as
// its last CATCH_UP seconds, so that one read's work stays bounded (at most 6000 pieces).
// Time before the start, or before the last read, moves nothing.
//
// Random draws (noise, randomWalk) come from a random source of their own, seeded by `seed` or,
// without one, by the table and address: a run repeats itself, restart included.
//
// Generator is a plain value: used by one thread at a time (the device's, under its lock),
// copyable (preview works on a copy). GeneratorConfig is plain data, valid once read by
// generator_from_json or accepted by the Generator constructor.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "maps/point.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace tolvane::plant {

// Seconds between the source samples of a follow, and its longest piece of integration.
inline constexpr double FOLLOW_STEP = 0.1;
// The longest silence integrated in full; a longer one counts as its last CATCH_UP seconds.
inline constexpr double CATCH_UP = 600.0;
// Points one preview gives at most.
inline constexpr std::size_t PREVIEW_POINTS_MAX = 10000;

struct Constant {
  double value = 0;
};
struct Ramp {
  double from = 0;
  double to = 0;
  double period_ms = 0;  // above 0
};
struct Sine {
  double centre = 0;
  double amplitude = 0;
  double period_ms = 0;  // above 0
};
struct Square {
  std::vector<double> values;  // two or more, in turn
  double dwell_ms = 0;         // above 0, each
};
struct RandomWalk {
  double start = 0;  // within low to high
  double step = 0;   // above 0
  double low = 0;    // below high
  double high = 0;
};
struct Noise {
  double value = 0;
  double spread = 0;  // 0 or more
};
struct Counter {
  double start = 0;
  std::optional<double> rate_per_second;  // above 0; or per_read, never both
  bool per_read = false;
  // The last value before it returns to start; above start. Without it, the largest whole
  // value the format shows (2^24 for f32 and 2^53 for f64, beyond which counts are lost).
  std::optional<double> wrap;
};
struct Time {};
// Where a follow's source is: a register (or bit) of the same device, read in the format,
// order and scale given, each defaulting to the follow's own.
struct Source {
  maps::Table table = maps::Table::holding;
  std::int64_t address = 0;
  std::optional<std::string> format;
  std::optional<std::string> order;
  std::optional<double> scale;
};
struct Follow {
  Source source;
  double gain = 1;
  double offset = 0;
  double lag_ms = 0;  // 0 or more; 0 follows at once
  // The value it starts from; without it, its target at the start.
  std::optional<double> start;
};

using Shape = std::variant<Constant, Ramp, Sine, Square, RandomWalk, Noise, Counter, Time, Follow>;

enum class OnWrite { pause, ignore };

struct GeneratorConfig {
  Shape shape;
  maps::Table table = maps::Table::holding;
  std::int64_t address = 0;    // 0-based; the whole span within 0 to 65535
  std::string format = "u16";  // u16, s16, u32, s32, f32, u64, s64, f64; u16 on bit tables
  std::string order = "ABCD";  // ABCD, CDAB, BADC, DCBA
  double scale = 1;            // not 0; 1 on bit tables
  OnWrite on_write = OnWrite::pause;
  std::optional<std::uint64_t> seed;
};

// "constant", "ramp", "sine", "square", "randomWalk", "noise", "counter", "time", "follow".
std::string_view kind_name(const Shape& shape);

// The generator as its JSON object: "kind", "table", "address", "format", "order", "scale",
// "onWrite", the kind's own keys (from, to, periodMs, ...), and "seed" when set. Keys with no
// value (an absent wrap, a counter's rate when it counts reads) are left out.
Json generator_json(const GeneratorConfig& config);

// Reads what generator_json writes. Format, order, scale, onWrite, seed, a counter's wrap and
// a follow's gain, offset and start may be left out; numbers may be given as decimal text.
// Throws BadInput at the first fault with one sentence naming the key:
//   "'periodMs' must be a number above 0, not -5."
//   "'kind' must be constant, ramp, sine, square, randomWalk, noise, counter, time or follow, not 'saw'."
//   "'peroid' is not a key of a ramp - did you mean 'periodMs'?"
//   "'periodMs' is missing: a ramp needs from, to and periodMs."
GeneratorConfig generator_from_json(const Json& data);

// What a follow reads from its source: the source's scaled value at monotonic time t, given
// by the caller (another generator's value_at(t), or the register decoded as it stands). It
// is asked at non-decreasing times. A caller that changes a followed register brings the
// follow up to date first (any read), so that the change counts from when it was made.
using SourceAt = std::function<double(double t)>;

// One point of a preview: monotonic seconds and the value the registers then read, scaled.
struct PreviewPoint {
  double t = 0;
  double value = 0;
};

class Generator {
 public:
  // Starts at `now` (monotonic seconds); `wall_now` is the wall clock's Unix seconds at the
  // same moment, for the time kind. Throws BadInput (as generator_from_json words it) for a
  // config that generator_from_json would refuse.
  Generator(GeneratorConfig config, double now, double wall_now = wall_seconds());

  const GeneratorConfig& config() const { return config_; }
  // Registers (or bits) the generator spans: its format's words, 1 on a bit table.
  int width() const { return width_; }

  // A master's read at `now`: the registers (each 0 to 65535; a bit 0 or 1), `width()` of
  // them. A value beyond what the format holds reads as the nearest it holds. A follow without
  // `source` follows 0. Throws nothing but what `source` throws.
  std::vector<int> registers_at(double now, const SourceAt& source = {});
  // The scaled value at `now`, as registers_at would encode it; also a read (noise draws, a
  // perRead counter counts). While paused, the value the held registers read as.
  double value_at(double now, const SourceAt& source = {});

  // A master wrote `registers` (all `width()` of them, the write merged into what was read).
  // With onWrite pause the generator holds them and is paused until restart; with ignore
  // nothing changes and the next read overwrites them. BadInput for a wrong count.
  void write(double now, std::span<const int> registers);
  // Starts afresh at `now`, as if just made: unpaused, from its first value, seed again.
  void restart(double now, double wall_now = wall_seconds());
  bool paused() const { return held_.has_value(); }

  // The values (scaled, as the registers would read) from `from` to `to` every `step`
  // seconds, without changing the generator: noise shows its spread, a perRead counter stands
  // still, times before the last read show the value of that read. `source` is asked about
  // times to come, so it must change nothing: answer from a copy of a source generator (or its
  // own preview), never from the generator the device reads. BadInput when step is not
  // above 0, to is before from, or more than PREVIEW_POINTS_MAX points would result.
  std::vector<PreviewPoint> preview(double from, double to, double step, const SourceAt& source = {}) const;

  // The scaled value `registers` read as in this generator's format, order and scale.
  double read_back(std::span<const int> registers) const;

 private:
  double value(double now, const SourceAt& source, bool is_read);
  double walk_to(double now);
  double follow_to(double now, const SourceAt& source);
  double uniform();  // in [0, 1)
  std::vector<int> encoded(double value) const;

  // Constant after construction.
  GeneratorConfig config_;
  maps::Point point_;  // the span without its scale, for encode_point
  int width_ = 1;
  double raw_low_ = 0;
  double raw_high_ = 0;  // the largest raw value that encodes without overflow
  double wrap_ = 0;      // a counter's wrap, its default filled in
  bool floor_raw_ = false;  // a time in whole seconds (or whatever the scale makes them)

  // Moving state.
  double start_ = 0;
  double wall_offset_ = 0;  // Unix seconds minus monotonic seconds, taken at the start
  std::uint64_t random_ = 0;  // splitmix64's state: eight bytes, where a plant holds thousands
  std::optional<std::vector<int>> held_;  // the registers a master wrote; set while paused
  std::uint64_t reads_ = 0;               // a perRead counter's reads
  double level_ = 0;                      // randomWalk's or follow's value
  double last_ = 0;                       // follow: the time level_ stands at
  std::int64_t steps_done_ = 0;           // randomWalk: seconds applied; follow: grid cell
  std::optional<double> target_;          // follow: the target of the current cell
  bool begun_ = false;                    // follow: level_ set
};

}  // namespace tolvane::plant
