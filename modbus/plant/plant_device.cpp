/*
 * Builds and runs a plant device: check_device vets a DeviceConfig before any server holds it, and
 * PlantDevice fills a SimDevice's four tables from the config's runs and drives spans of them with
 * generators. The generators live in slots sorted by (table, address), and a follow is linked to
 * the slot that starts at its source or to a reader that decodes the source registers. On a
 * master's request, _handle puts generated values into the table before the read is answered.
 * After a write succeeds, it hands the written span back to the generators. Page reads run copies
 * of the generators so that nothing advances, and reconfiguring carries over every generator whose
 * config text is unchanged.
 */
#include "plant/plant_device.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "protocol/errors.hpp"
#include "protocol/request.hpp"
#include "util/clock.hpp"

namespace tolvane::plant {

namespace {

// check_device's error sentences spell these bounds out as numbers, so changing a value here means
// changing those sentences too.
constexpr int PLANT_UNIT_MAX = 247;
constexpr std::int64_t TABLE_SIZE_MAX = 65536;

// The enum's value is used as the index into TABLES, which is the same index that Slot::table,
// put() and at() use.
int index_of(maps::Table table) { return static_cast<int>(table); }

// Writes the table's name, a space and the address, the form every plant error sentence uses to
// name a place.
std::string at_text(int table, std::int64_t address) { return std::string(TABLES[static_cast<std::size_t>(table)]) + " " + std::to_string(address); }

std::string at_text(maps::Table table, std::int64_t address) { return at_text(index_of(table), address); }

// Registers (or bits) a generator spans, as Generator would count them, without making one.
int span_width(const GeneratorConfig& config) {
  // A bit table always spans one address, whatever format the config carries.
  if (maps::holds_bits(config.table)) return 1;
  // A Point with only its format set gives the register count for that format, so no Generator has
  // to be built or validated.
  maps::Point point;
  point.format = config.format;
  return point.width();
}

// How a follow's source is read when no generator stands there: the registers decoded in the
// source's format, order and scale (the follow's own when it names none); a bit as it is.
GeneratorConfig source_reading(const GeneratorConfig& follow) {
  // std::get throws when the shape is not a Follow, so callers must pass only follows.
  const Source& source = std::get<Follow>(follow.shape).source;
  GeneratorConfig reading;
  // The reader only decodes through width() and read_back, so its shape never generates anything.
  reading.shape = Constant{0};
  reading.table = source.table;
  reading.address = source.address;
  if (!maps::holds_bits(source.table)) {
    // A follow that writes bits has no format or scale of its own that fits a register source, so
    // an unnamed source is then read as one u16 at scale 1. Example: a coil that follows holding 5
    // with no format reads one register.
    reading.format = source.format.value_or(maps::holds_bits(follow.table) ? "u16" : follow.format);
    reading.order = source.order.value_or(follow.order);
    reading.scale = source.scale.value_or(maps::holds_bits(follow.table) ? 1.0 : follow.scale);
  }
  return reading;
}

// The read and write spans of a request, where its function has them.
struct Span {
  int table = 0;
  std::int64_t address = 0;
  std::int64_t count = 0;
};
struct Spans {
  std::optional<Span> read;
  std::optional<Span> write;
};

// The address sits in PDU bytes 1–2 and the count in bytes 3–4. A PDU shorter than 3 bytes gets no
// spans, and one shorter than 5 bytes gets count 0, which _handle's inside() rejects. Any function
// code not listed gets no spans, so its generators are left untouched.
Spans spans_of(ByteView pdu) {
  Spans spans;
  if (pdu.size() < 3) return spans;
  const int address = be16(pdu, 1);
  const int count = pdu.size() >= 5 ? be16(pdu, 3) : 0;
  switch (pdu[0]) {
    case READ_COILS: spans.read = Span{0, address, count}; break;
    case READ_DISCRETE_INPUTS: spans.read = Span{1, address, count}; break;
    case READ_HOLDING_REGISTERS: spans.read = Span{2, address, count}; break;
    case READ_INPUT_REGISTERS: spans.read = Span{3, address, count}; break;
    case WRITE_SINGLE_COIL: spans.write = Span{0, address, 1}; break;
    case WRITE_MULTIPLE_COILS: spans.write = Span{0, address, count}; break;
    case WRITE_SINGLE_REGISTER:
    case MASK_WRITE_REGISTER: spans.write = Span{2, address, 1}; break;
    case WRITE_MULTIPLE_REGISTERS: spans.write = Span{2, address, count}; break;
    case READ_WRITE_MULTIPLE_REGISTERS:
      spans.read = Span{2, address, count};
      // The write span of Read/Write Multiple Registers follows the read span, at bytes 5–8, and
      // is taken only when the PDU holds all of it.
      if (pdu.size() >= 9) spans.write = Span{2, be16(pdu, 5), be16(pdu, 7)};
      break;
    default: break;
  }
  return spans;
}

}  // namespace

// The checks run in a fixed order, and the first one that fails throws: unit, size, runs, each
// generator, overlaps, then follow loops.
void check_device(const std::string& where, const DeviceConfig& device) {
  if (device.unit < 1 || device.unit > PLANT_UNIT_MAX) throw BadInput(where + ": the slave ID must be between 1 and 247.");
  if (device.size < 1 || device.size > static_cast<std::size_t>(TABLE_SIZE_MAX)) {
    throw BadInput(where + ": each table holds 1 to 65536 addresses.");
  }
  const auto size = static_cast<std::int64_t>(device.size);
  const std::string past_end = " past the end of the table (" + std::to_string(size) + " addresses).";
  for (std::size_t t = 0; t < device.tables.size(); ++t) {
    for (const TableRun& run : device.tables[t]) {
      // A run's end is exclusive. With size 1000, a run at 995 holding 5 values ends exactly at
      // 1000 and passes, but 6 values fail.
      if (run.address < 0 || run.address + static_cast<std::int64_t>(run.values.size()) > size) {
        throw BadInput(where + ", " + at_text(static_cast<int>(t), run.address) + ": the values run" + past_end);
      }
    }
  }
  struct Placed {
    int table;
    std::int64_t address;
    int width;
    const GeneratorConfig* config;
  };
  std::vector<Placed> placed;
  for (const GeneratorConfig& config : device.generators) {
    const std::string here = where + ", " + at_text(config.table, config.address);
    try {
      // A Generator is built and thrown away only to run its own checks, and its message is
      // prefixed with the device and the place.
      Generator(config, 0.0, 0.0);
    } catch (const BadInput& error) {
      throw BadInput(here + ": " + error.what());
    }
    const int width = span_width(config);
    if (config.address < 0 || config.address + width > size) throw BadInput(here + ": the generator runs" + past_end);
    if (const auto* follow = std::get_if<Follow>(&config.shape)) {
      const GeneratorConfig reading = source_reading(config);
      const std::int64_t from = follow->source.address;
      // The source's width comes from how it would be read. Example: a u16 source at address 999
      // in a 1000-address table just fits.
      if (from < 0 || from + span_width(reading) > size) {
        throw BadInput(here + ": the follow's source " + at_text(follow->source.table, from) + " is" + past_end);
      }
    }
    placed.push_back({index_of(config.table), config.address, width, &config});
  }
  // Once spans are sorted, any overlap also shows between two neighbours in the same table, so
  // checking neighbours is enough. Example: holding 10 with width 2 followed by holding 11 gives
  // 12 > 11, reported as sharing holding 11.
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return std::pair(a.table, a.address) < std::pair(b.table, b.address); });
  for (std::size_t i = 1; i < placed.size(); ++i) {
    const Placed& before = placed[i - 1];
    const Placed& after = placed[i];
    if (before.table == after.table && before.address + before.width > after.address) {
      throw BadInput(where + ": the generators at " + at_text(before.table, before.address) + " and " +
                     at_text(after.table, after.address) + " share " + at_text(after.table, after.address) + ".");
    }
  }
  // A follow's source is the generator whose span starts there; following the chain from a
  // follow must end somewhere other than where it began.
  const auto generator_at = [&](maps::Table table, std::int64_t address) -> const GeneratorConfig* {
    for (const Placed& p : placed) {
      if (p.table == index_of(table) && p.address == address) return p.config;
    }
    return nullptr;
  };
  // Walks each follow chain from its start and names it a loop only when the chain returns to that
  // start, as in holding 20 -> holding 30 -> holding 20.
  for (const Placed& start : placed) {
    std::string chain = at_text(start.table, start.address);
    std::set<const GeneratorConfig*> seen{start.config};
    const GeneratorConfig* current = start.config;
    while (const auto* follow = std::get_if<Follow>(&current->shape)) {
      const GeneratorConfig* next = generator_at(follow->source.table, follow->source.address);
      if (!next) break;
      chain += " -> " + at_text(next->table, next->address);
      if (next == start.config) {
        throw BadInput(where + ": the follow at " + at_text(start.table, start.address) + " follows itself (" + chain + ").");
      }
      if (!seen.insert(next).second) break;  // a loop that does not pass here: found from one of its own
      current = next;
    }
  }
}

// Precondition: `config` passed check_device, so every put below stays within the freshly sized
// tables.
PlantDevice::PlantDevice(const DeviceConfig& config, MonotonicClock clock)
    : SimDevice(config.unit, config.size, nullptr, std::move(clock)) {
  set_profile({config.name, config.on, config.map, config.faults});
  std::lock_guard guard(lock);
  for (std::size_t t = 0; t < config.tables.size(); ++t) {
    for (const TableRun& run : config.tables[t]) {
      for (std::size_t i = 0; i < run.values.size(); ++i) {
        put(static_cast<int>(t), run.address + static_cast<std::int64_t>(i), run.values[i]);
      }
    }
  }
  // With no previous slots, every generator starts afresh at the clock's now.
  slots_ = made_slots(config.generators, clock_(), nullptr);
}

void PlantDevice::set_profile(DeviceProfile profile) {
  // Faults belong to this one device, so any_unit is forced off whatever the caller passed.
  profile.faults.any_unit = false;
  // The profile is swapped whole, so readers without the lock see either the old snapshot or the
  // new one.
  profile_.store(std::make_shared<const DeviceProfile>(std::move(profile)));
}

void PlantDevice::set_map(const std::string& map) {
  DeviceProfile next = *profile();
  next.map = map;
  set_profile(std::move(next));
}

// Previous generators are matched by their config's JSON text. The multimap lets two identical
// configs each take over one running generator, and a config that finds no match starts at `now`.
std::vector<PlantDevice::Slot> PlantDevice::made_slots(const std::vector<GeneratorConfig>& configs, double now,
                                                       const std::vector<Slot>* previous) const {
  // The generators there are, by their config's text: each config given again takes one.
  std::multimap<std::string, const Generator*> going_on;
  if (previous) {
    for (const Slot& old : *previous) going_on.emplace(generator_json(old.generator.config()).dump(), &old.generator);
  }
  std::vector<Slot> slots;
  slots.reserve(configs.size());
  for (const GeneratorConfig& config : configs) {
    std::optional<Generator> generator;
    if (!going_on.empty()) {
      const auto found = going_on.find(generator_json(config).dump());
      if (found != going_on.end()) {
        // The match is copied with its running state and then erased, so no previous generator is
        // taken twice.
        generator.emplace(*found->second);
        going_on.erase(found);
      }
    }
    if (!generator) generator.emplace(config, now);
    const int width = generator->width();
    slots.push_back(Slot{std::move(*generator), index_of(config.table), config.address, width, -1, std::nullopt, 0, 0});
  }
  // Sorting must happen before link_sources, because `source` is a position in this sorted vector
  // and touching() binary-searches it.
  std::sort(slots.begin(), slots.end(),
            [](const Slot& a, const Slot& b) { return std::pair(a.table, a.address) < std::pair(b.table, b.address); });
  link_sources(slots);
  return slots;
}

// A follow links to the slot whose span starts exactly at its source. Otherwise it gets a reader,
// which decodes the registers there each time they are asked for.
void PlantDevice::link_sources(std::vector<Slot>& slots) const {
  for (Slot& slot : slots) {
    const auto* follow = std::get_if<Follow>(&slot.generator.config().shape);
    if (!follow) continue;
    slot.source_table = index_of(follow->source.table);
    slot.source_address = follow->source.address;
    const auto found = std::find_if(slots.begin(), slots.end(), [&](const Slot& other) {
      return other.table == slot.source_table && other.address == slot.source_address;
    });
    if (found != slots.end()) {
      slot.source = static_cast<int>(found - slots.begin());
    } else {
      slot.reader.emplace(source_reading(slot.generator.config()), 0.0, 0.0);
    }
  }
}

// Returns a half-open slot range [first, last). Example: spans holding 10 (width 2) and holding
// 20, with a request for holding 11 count 5: the first slot ends at 11, so it is the first, and it
// starts below 16; holding 20 does not start below 16, so the range holds one slot.
std::pair<std::size_t, std::size_t> PlantDevice::touching(int table, std::int64_t from, std::int64_t count) const {
  // Spans of one table never overlap, so their last addresses rise with their first ones.
  const auto first = std::partition_point(slots_.begin(), slots_.end(), [&](const Slot& slot) {
    return std::pair(slot.table, slot.address + slot.width - 1) < std::pair(table, from);
  });
  auto last = first;
  while (last != slots_.end() && last->table == table && last->address < from + count) ++last;
  return {static_cast<std::size_t>(first - slots_.begin()), static_cast<std::size_t>(last - slots_.begin())};
}

// There is no bounds check. Callers keep table in 0–3 and the address within table_size().
int PlantDevice::at(int table, std::size_t address) const {
  switch (table) {
    case 0: return coils[address];
    case 1: return discrete[address];
    case 2: return holding[address];
    default: return inputs[address];
  }
}

// Bits become 0 or 1, and registers keep the low 16 bits. Example: -1 is stored as 65535 and 70000
// as 4464.
void PlantDevice::put(int table, std::int64_t address, int value) {
  const auto a = static_cast<std::size_t>(address);
  switch (table) {
    case 0: coils[a] = value != 0 ? 1 : 0; break;
    case 1: discrete[a] = value != 0 ? 1 : 0; break;
    case 2: holding[a] = static_cast<std::uint16_t>(value & 0xFFFF); break;
    default: inputs[a] = static_cast<std::uint16_t>(value & 0xFFFF); break;
  }
}

// Asking the linked generator advances its live state, recursing through its own source; the chain
// ends because check_device refuses follow loops. The closure holds `this` and slot indices, so it
// is used at once under the lock, before slots_ can change.
SourceAt PlantDevice::source_of(std::size_t index, double now) {
  const Slot& slot = slots_[index];
  if (slot.source >= 0) {
    const auto source = static_cast<std::size_t>(slot.source);
    return [this, source, now](double t) { return slots_[source].generator.value_at(t, source_of(source, now)); };
  }
  if (slot.reader) {
    return [this, index](double) {
      const Slot& s = slots_[index];
      std::vector<int> registers;
      for (int i = 0; i < s.reader->width(); ++i) registers.push_back(at(s.source_table, static_cast<std::size_t>(s.source_address + i)));
      return s.reader->read_back(registers);
    };
  }
  return {};
}

// Works like source_of, but on copies, so a page read or preview never advances a live generator.
// A reader's registers are decoded once, at this call.
SourceAt PlantDevice::copied_source_of(const std::vector<Slot>& slots, std::size_t index) const {
  const Slot& slot = slots[index];
  if (slot.source >= 0) {
    const auto source = static_cast<std::size_t>(slot.source);
    auto copy = std::make_shared<Generator>(slots[source].generator);
    SourceAt inner = copied_source_of(slots, source);
    return [copy, inner](double t) { return copy->value_at(t, inner); };
  }
  if (slot.reader) {
    std::vector<int> registers;
    for (int i = 0; i < slot.reader->width(); ++i) registers.push_back(at(slot.source_table, static_cast<std::size_t>(slot.source_address + i)));
    const double value = slot.reader->read_back(registers);
    return [value](double) { return value; };
  }
  return {};
}

// Puts the current registers of each touched generator into the table, so SimDevice then answers
// with them.
void PlantDevice::serve(int table, std::int64_t from, std::int64_t count, double now) {
  const auto [first, last] = touching(table, from, count);
  for (std::size_t i = first; i < last; ++i) {
    Slot& slot = slots_[i];
    const std::vector<int> registers = slot.generator.registers_at(now, source_of(i, now));
    for (std::size_t k = 0; k < registers.size(); ++k) put(slot.table, slot.address + static_cast<std::int64_t>(k), registers[k]);
  }
}

// Passes the whole span as it now stands, the write merged into what was last served, even when
// the write touched only part of it.
void PlantDevice::written(int table, std::int64_t from, std::int64_t count, double now) {
  const auto [first, last] = touching(table, from, count);
  for (std::size_t i = first; i < last; ++i) {
    Slot& slot = slots_[i];
    std::vector<int> registers;
    for (int k = 0; k < slot.width; ++k) registers.push_back(at(slot.table, static_cast<std::size_t>(slot.address + k)));
    slot.generator.write(now, registers);
  }
}

// Scans every slot, because slots are sorted by their own span and not by their source. Only
// reader-backed follows whose source registers overlap [from, from+count) are advanced to `now`.
void PlantDevice::bring_followers(int table, std::int64_t from, std::int64_t count, double now) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (!slot.reader || slot.source_table != table) continue;
    if (slot.source_address + slot.reader->width() <= from || slot.source_address >= from + count) continue;
    slots_[i].generator.value_at(now, source_of(i, now));
  }
}

// Without generators this is a plain simulated slave. With generators, the order is: serve the
// read, bring followers up to date, let SimDevice apply the request, then pass the write on only
// when the reply is not an exception (high bit 0x80 clear). Spans that are empty or past the table
// are left for SimDevice to answer.
Bytes PlantDevice::_handle(ByteView pdu) {
  if (slots_.empty()) return SimDevice::_handle(pdu);
  const Spans spans = spans_of(pdu);
  const auto size = static_cast<std::int64_t>(table_size());
  const auto inside = [size](const Span& span) { return span.address + span.count <= size && span.count > 0; };
  if (spans.read && inside(*spans.read)) serve(spans.read->table, spans.read->address, spans.read->count, now_);
  const bool writes = spans.write && inside(*spans.write);
  if (writes) bring_followers(spans.write->table, spans.write->address, spans.write->count, now_);
  Bytes reply = SimDevice::_handle(pdu);
  if (writes && !reply.empty() && !(reply[0] & 0x80)) {
    written(spans.write->table, spans.write->address, spans.write->count, now_);
  }
  return reply;
}

std::vector<int> PlantDevice::peek(int table, std::int64_t start, std::int64_t count) {
  std::lock_guard guard(lock);
  const auto size = static_cast<std::int64_t>(table_size());
  // Example: size 1000, start 995 and count 10 gives addresses 995 to 999, five values. A negative
  // count gives none.
  const std::int64_t from = std::clamp<std::int64_t>(start, 0, size);
  const std::int64_t to = count < 0 ? from : std::min(size, from + count);
  std::vector<int> values;
  values.reserve(static_cast<std::size_t>(to - from));
  for (std::int64_t i = from; i < to; ++i) values.push_back(at(table, static_cast<std::size_t>(i)));
  if (to == from || slots_.empty()) return values;
  const double now = clock_();
  const auto [first, last] = touching(table, from, to - from);
  for (std::size_t i = first; i < last; ++i) {
    // A span may begin before `from`, so only the registers inside the window are overlaid, and
    // they come from a copy so that peeking counts as no read.
    Generator copy = slots_[i].generator;
    const std::vector<int> registers = copy.registers_at(now, copied_source_of(slots_, i));
    for (std::size_t k = 0; k < registers.size(); ++k) {
      const std::int64_t address = slots_[i].address + static_cast<std::int64_t>(k);
      if (address >= from && address < to) values[static_cast<std::size_t>(address - from)] = registers[k];
    }
  }
  return values;
}

void PlantDevice::poke(int table, std::int64_t address, const std::vector<std::int64_t>& values) {
  std::lock_guard guard(lock);
  const auto size = static_cast<std::int64_t>(table_size());
  const auto count = static_cast<std::int64_t>(values.size());
  // Checked before the lock's work begins, so a stretch past the end changes nothing.
  if (address < 0 || address + count > size) {
    throw BadInput("That is past the end of the table (" + std::to_string(size) + " addresses).");
  }
  const double now = clock_();
  if (!slots_.empty()) bring_followers(table, address, count, now);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t value = values[static_cast<std::size_t>(i)];
    // Takes the low 16 bits before narrowing to int, so large or negative values wrap as a
    // master's write would.
    put(table, address + i, table < 2 ? (value != 0 ? 1 : 0) : static_cast<int>(value & 0xFFFF));
  }
  if (!slots_.empty() && count > 0) written(table, address, count, now);
}

void PlantDevice::set_table(int table, const std::vector<TableRun>& runs) {
  std::lock_guard guard(lock);
  const auto size = static_cast<std::int64_t>(table_size());
  // Every run is checked before anything is zeroed, so a bad run leaves the table as it was.
  for (const TableRun& run : runs) {
    if (run.address < 0 || run.address + static_cast<std::int64_t>(run.values.size()) > size) {
      throw BadInput("That is past the end of the table (" + std::to_string(size) + " addresses).");
    }
  }
  const double now = clock_();
  // The whole table is about to change, so every follow reading from this table is brought up
  // first, and every generator in it is told afterwards.
  if (!slots_.empty()) bring_followers(table, 0, size, now);
  for (std::int64_t i = 0; i < size; ++i) put(table, i, 0);
  for (const TableRun& run : runs) {
    for (std::size_t i = 0; i < run.values.size(); ++i) put(table, run.address + static_cast<std::int64_t>(i), run.values[i]);
  }
  if (!slots_.empty()) written(table, 0, size, now);
}

// Generators are not told, so they go on from their state and rewrite their spans at the next
// read.
void PlantDevice::clear() {
  std::lock_guard guard(lock);
  std::fill(coils.begin(), coils.end(), 0);
  std::fill(discrete.begin(), discrete.end(), 0);
  std::fill(holding.begin(), holding.end(), 0);
  std::fill(inputs.begin(), inputs.end(), 0);
}

// Takes no lock: its callers hold it.
void PlantDevice::resize(std::size_t size) {
  coils.resize(size, 0);
  discrete.resize(size, 0);
  holding.resize(size, 0);
  inputs.resize(size, 0);
}

void PlantDevice::reconfigure(const DeviceConfig& config, bool with_tables) {
  std::lock_guard guard(lock);
  set_profile({config.name, config.on, config.map, config.faults});
  resize(config.size);
  if (with_tables) {
    for (std::size_t t = 0; t < config.tables.size(); ++t) {
      // Each table is zeroed over the new size before the runs are laid in, so no value outside a
      // run survives.
      for (std::size_t a = 0; a < config.size; ++a) put(static_cast<int>(t), static_cast<std::int64_t>(a), 0);
      for (const TableRun& run : config.tables[t]) {
        for (std::size_t i = 0; i < run.values.size(); ++i) {
          put(static_cast<int>(t), run.address + static_cast<std::int64_t>(i), run.values[i]);
        }
      }
    }
  }
  // Generators whose config is unchanged keep running; the others start at now.
  slots_ = made_slots(config.generators, clock_(), &slots_);
}

void PlantDevice::set_size(std::size_t size, bool zeroed) {
  std::lock_guard guard(lock);
  if (zeroed) {
    coils.assign(size, 0);
    discrete.assign(size, 0);
    holding.assign(size, 0);
    inputs.assign(size, 0);
  } else {
    resize(size);
  }
  // A slot fits when its span, and a reader's source registers, end within the new size. Example:
  // at size 100, a two-register span at 99 is dropped.
  const auto fits = [&](const Slot& slot) {
    if (slot.address + slot.width > static_cast<std::int64_t>(size)) return false;
    return !slot.reader || slot.source_address + slot.reader->width() <= static_cast<std::int64_t>(size);
  };
  if (std::all_of(slots_.begin(), slots_.end(), fits)) return;
  std::vector<GeneratorConfig> kept;
  for (const Slot& slot : slots_) {
    if (fits(slot)) kept.push_back(slot.generator.config());
  }
  // Kept generators keep their state. A follow whose source generator was dropped is linked again
  // to a reader over the registers left there.
  slots_ = made_slots(kept, clock_(), &slots_);
}

DeviceConfig PlantDevice::config() {
  // The profile is read without the lock because it is an atomic snapshot. The unit, size,
  // generators and tables are read together under the lock.
  const auto now_profile = profile();
  DeviceConfig out;
  out.name = now_profile->name;
  out.on = now_profile->on;
  out.map = now_profile->map;
  out.faults = now_profile->faults;
  std::lock_guard guard(lock);
  out.unit = unit;
  out.size = table_size();
  for (const Slot& slot : slots_) out.generators.push_back(slot.generator.config());
  // The runs hold what is stored now, so generated registers show their last served values.
  out.tables = {runs_of(coils), runs_of(discrete), runs_of(holding), runs_of(inputs)};
  return out;
}

bool PlantDevice::restart_generators(std::optional<std::pair<int, std::int64_t>> where) {
  std::lock_guard guard(lock);
  const double now = clock_();
  bool found = false;
  for (Slot& slot : slots_) {
    if (where && (slot.table != where->first || slot.address != where->second)) continue;
    slot.generator.restart(now);
    found = true;
  }
  // With no `where`, an empty device still counts as success. With a `where` that matches no span
  // start, the result is false.
  return found || (!where && slots_.empty());
}

std::vector<PreviewPoint> PlantDevice::preview(const GeneratorConfig& config, double seconds, double step_s) {
  std::lock_guard guard(lock);
  const double now = clock_();
  const Generator fresh(config, now);
  SourceAt source;
  // A follow is previewed against this device's sources, built from copies so that nothing live
  // advances.
  if (const auto* follow = std::get_if<Follow>(&config.shape)) {
    // The source as it would be linked on this device, from copies.
    std::vector<Slot> slots = slots_;
    const auto found = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return s.table == index_of(follow->source.table) && s.address == follow->source.address;
    });
    if (found != slots.end()) {
      auto copy = std::make_shared<Generator>(found->generator);
      SourceAt inner = copied_source_of(slots, static_cast<std::size_t>(found - slots.begin()));
      source = [copy, inner](double t) { return copy->value_at(t, inner); };
    } else {
      const GeneratorConfig reading = source_reading(config);
      const Generator reader(reading, 0.0, 0.0);
      const auto size = static_cast<std::int64_t>(table_size());
      // A source without a generator there must lie within the table, as check_device would
      // require.
      if (reading.address < 0 || reading.address + reader.width() > size) {
        throw BadInput("The follow's source " + at_text(reading.table, reading.address) + " is past the end of the table (" +
                       std::to_string(size) + " addresses).");
      }
      std::vector<int> registers;
      for (int i = 0; i < reader.width(); ++i) registers.push_back(at(index_of(reading.table), static_cast<std::size_t>(reading.address + i)));
      const double value = reader.read_back(registers);
      source = [value](double) { return value; };
    }
  }
  // Shapes other than Follow get an empty SourceAt.
  return fresh.preview(now, now + seconds, step_s, source);
}

Json PlantDevice::generators_state() {
  std::lock_guard guard(lock);
  Json out = Json::array();
  // Entries come out in (table, address) order because slots_ is kept sorted.
  for (const Slot& slot : slots_) {
    out.push_back({{"table", TABLES[static_cast<std::size_t>(slot.table)]},
                   {"address", slot.address},
                   {"kind", kind_name(slot.generator.config().shape)},
                   {"paused", slot.generator.paused()}});
  }
  return out;
}

std::size_t PlantDevice::generator_count() {
  std::lock_guard guard(lock);
  return slots_.size();
}

}  // namespace tolvane::plant
