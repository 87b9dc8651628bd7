/*
 * Builds the read and write sub-commands from one class, Transaction, told apart by a writing
 * flag. Parsing fills an Options struct. run() then checks the options and resolves a Target: the
 * table, the first address and one Point per value, taken either from a map CSV's point or from a
 * table option plus the format. It builds one Modbus request, connects the session, and executes
 * the request once, or every --poll milliseconds until a signal comes, printing through Output.
 * For a write, the cells follow the values given, and the encoded registers are kept in written_
 * so the rows shown are what was sent. The exit status comes from the last result's kind.
 */
#include "transaction.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/interrupts.hpp"
#include "cli/line_options.hpp"
#include "cli/output.hpp"
#include "cli/usage.hpp"
#include "decode.hpp"
#include "maps/map_csv.hpp"
#include "maps/point_value.hpp"
#include "plan/plan_reader.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"

namespace tolvane::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* NO_TABLE =
    "Say which registers to read: --holding A, --inputs A, --coils A or --discrete A, or --map FILE --point NAME.";
constexpr const char* NO_TABLE_TO_WRITE =
    "Say which registers to write: --holding A or --coils A, or --map FILE --point NAME.";
constexpr const char* NO_LINE = "Say which line to use: --demo, --tcp HOST[:PORT], --rtu-tcp HOST[:PORT] or --serial PORT.";
// check_order compares against these four exactly, so a lower-case "abcd" is refused.
constexpr std::string_view ORDERS[] = {"ABCD", "CDAB", "BADC", "DCBA"};

// The fields CLI11 writes into. The optionals separate "not given" from a value, which lets
// reading_as override a map point's format, order or scale only where one was given.
struct Options {
  LineOptions line;
  std::int64_t slave = 1;
  std::optional<std::int64_t> holding;
  std::optional<std::int64_t> inputs;
  std::optional<std::int64_t> coils;
  std::optional<std::int64_t> discrete;
  std::optional<std::int64_t> count;
  std::string map_file;
  std::string point_name;
  std::optional<std::string> format;
  std::optional<std::string> order;
  std::optional<double> scale;
  bool json = false;
  bool csv = false;
  std::optional<int> poll_ms;
  std::vector<std::string> values;
};

// Where the transaction goes and how its values read: one point (a decoded value) after
// another from `address` on, in one table.
struct Target {
  maps::Table table = maps::Table::holding;
  std::int64_t address = 0;
  std::vector<maps::Point> cells;  // the values, each with its format, order and scale
  // True for a map's point: write then accepts an enumeration name as a value and takes exactly
  // one value.
  bool from_map = false;
};

// For writing, --inputs, --discrete, --count and --poll are not registered and --values is added;
// for reading, the reverse.
void add_options(CLI::App& command, Options& options, bool writing) {
  options.line.add_to(command);
  command.add_option("--slave", options.slave, "slave ID (unit identifier on Modbus TCP), 1 when not given")->type_name("N");
  auto* where = command.add_option_group("registers", "Where: a table and address, or a point of a map");
  where->add_option("--holding", options.holding, "holding registers from address A (0-based)")->type_name("A");
  if (!writing) where->add_option("--inputs", options.inputs, "input registers from address A (0-based)")->type_name("A");
  where->add_option("--coils", options.coils, "coils from address A (0-based)")->type_name("A");
  if (!writing) where->add_option("--discrete", options.discrete, "discrete inputs from address A (0-based)")->type_name("A");
  if (!writing) where->add_option("--count", options.count, "registers or bits to read (one value's worth when not given)")->type_name("N");
  where->add_option("--map", options.map_file, "a register map as a CSV file")->type_name("FILE");
  where->add_option("--point", options.point_name, "the point of the map by name")->type_name("NAME");
  auto* reading = command.add_option_group("values", "How the registers read as values");
  reading->add_option("--format", options.format, "u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64 or f64 (u16)")->type_name("FORMAT");
  reading->add_option("--order", options.order, "ABCD, CDAB, BADC or DCBA for values over several registers (ABCD)")->type_name("ORDER");
  reading->add_option("--scale", options.scale, "the value is the raw number times this")->type_name("FACTOR");
  if (writing) {
    // The ',' delimiter splits "1,2,3" into three values, one cell each.
    reading->add_option("--values", options.values, "values to write in the format, comma separated: 1,2,3")
        ->type_name("LIST")->delimiter(',');
  }
  auto* output = command.add_option_group("output", "Output (a table when neither is given)");
  output->add_flag("--json", options.json, "one JSON object per transaction");
  output->add_flag("--csv", options.csv, "CSV: address, raw, decoded");
  // Added to the command itself rather than to a group, and only for read.
  if (!writing) command.add_option("--poll", options.poll_ms, "read again every MS milliseconds until Ctrl+C")->type_name("MS");
}

// Returns how many registers one value of the format takes, as listed in WORDS. An unknown format
// throws with every known name, in WORDS order.
int words_of(std::string_view format) {
  for (const auto& [name, words] : WORDS) {
    if (name == format) return words;
  }
  std::string known;
  for (const auto& [name, words] : WORDS) known += (known.empty() ? "" : ", ") + std::string(name);
  throw UsageError("'" + std::string(format) + "' is not a format: use one of " + known + ".");
}

void check_order(const std::string& order) {
  if (std::find(std::begin(ORDERS), std::end(ORDERS), order) == std::end(ORDERS)) {
    throw UsageError("'" + order + "' is not a byte order: use ABCD, CDAB, BADC or DCBA.");
  }
}

// The format, order and scale given on the command line laid over `point`'s.
maps::Point reading_as(maps::Point point, const Options& options) {
  // Coils and discrete inputs are read as "bool" always; any register option given with them is
  // refused rather than ignored.
  if (maps::holds_bits(point.table)) {
    if (options.format || options.order || options.scale) {
      throw UsageError("--format, --order and --scale read registers; coils and discrete inputs are bits.");
    }
    point.format = "bool";
    return point;
  }
  if (options.format) {
    // Called only for its check: an unknown format throws here before it is stored.
    words_of(*options.format);
    point.format = *options.format;
  }
  if (options.order) {
    check_order(*options.order);
    point.order = *options.order;
  }
  if (options.scale) point.scale = *options.scale;
  return point;
}

std::string read_text_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("Could not read the map " + file + ": " + std::strerror(errno) + ".");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Target map_target(const Options& options) {
  if (options.point_name.empty()) throw UsageError("Name the point of the map: --map " + options.map_file + " --point NAME.");
  maps::DeviceMap map;
  try {
    // The map is named after the file's stem, so "pumps.csv" reads as "pumps".
    map = maps::read_map_csv(fs::path(options.map_file).stem().string(), read_text_file(options.map_file));
  } catch (const maps::MapFaults& faults) {
    std::string text = "The map " + options.map_file + " has faults:";
    for (const auto& fault : faults.faults()) text += "\n  " + fault.message;
    throw UsageError(text);
  } catch (const BadInput& error) {
    throw UsageError("The map " + options.map_file + " cannot be read: " + error.what());
  }
  std::vector<std::string> names;
  for (const maps::Point& point : map.points) {
    if (point.name == options.point_name) {
      // The first point with a matching name wins; the target holds that point alone, with the
      // command line's format, order and scale laid over it.
      return {point.table, point.address, {reading_as(point, options)}, true};
    }
    names.push_back(point.name);
  }
  std::string text = "'" + options.point_name + "' is not a point of the map " + options.map_file;
  // closest offers the nearest point name; an empty answer ends the sentence with a plain full
  // stop.
  const std::string close = plan::closest(options.point_name, names);
  throw UsageError(text + (close.empty() ? "." : " - did you mean '" + close + "'?"));
}

// The table and address given, if exactly one.
std::pair<maps::Table, std::int64_t> table_and_address(const Options& options, bool writing) {
  std::vector<std::pair<maps::Table, std::int64_t>> given;
  if (options.holding) given.emplace_back(maps::Table::holding, *options.holding);
  if (options.inputs) given.emplace_back(maps::Table::inputs, *options.inputs);
  if (options.coils) given.emplace_back(maps::Table::coils, *options.coils);
  if (options.discrete) given.emplace_back(maps::Table::discrete, *options.discrete);
  if (given.empty()) throw UsageError(writing ? NO_TABLE_TO_WRITE : NO_TABLE);
  // --holding 0 --coils 0 throws here, since one request reads one table.
  if (given.size() > 1) throw UsageError("Name one table: --holding, --inputs, --coils or --discrete, not several.");
  return given.front();
}

// `count` values' worth of cells of one format from `address` on.
std::vector<maps::Point> cells_of(maps::Table table, std::int64_t address, std::int64_t count, const Options& options) {
  maps::Point first;
  first.table = table;
  first = reading_as(first, options);
  std::vector<maps::Point> cells;
  for (std::int64_t i = 0; i < count; ++i) {
    maps::Point cell = first;
    // Cells step by the format's width: with a width of 2, count 3 from address 10 gives cells at
    // 10, 12 and 14.
    cell.address = address + i * first.width();
    // The name a refused value is told by: "-5 is outside what 'u16 at holding 1' holds: ...".
    cell.name = cell.format + " at " + std::string(maps::table_name(table)) + " " + std::to_string(cell.address);
    cells.push_back(cell);
  }
  return cells;
}

Target table_target(const Options& options, bool writing) {
  if (!options.point_name.empty()) throw UsageError("--point names a point of a map: give the map with --map FILE.");
  const auto [table, address] = table_and_address(options, writing);
  Target target{table, address, {}, false};
  // A write's cells are built later, in write_request, from the number of values given.
  if (writing) return target;  // the cells follow the values given
  maps::Point first;
  first.table = table;
  const int words = reading_as(first, options).width();
  // Without --count, one value's worth is read. With a width of 2, --count 4 gives two cells and
  // --count 3 is refused below.
  const std::int64_t count = options.count.value_or(words);
  if (count < 1) throw UsageError("--count must be at least 1.");
  if (count % words != 0) {
    throw UsageError("--count " + std::to_string(count) + " does not hold whole " + *options.format + " values (" +
                     std::to_string(words) + " registers each).");
  }
  target.cells = cells_of(table, address, count / words, options);
  return target;
}

Target target_of(const Options& options, bool writing) {
  if (!options.map_file.empty()) {
    // A map point carries its own table and address, so the table options and --count are refused
    // beside --map.
    if (options.holding || options.inputs || options.coils || options.discrete) {
      throw UsageError("Give either a table and address or --map FILE --point NAME, not both.");
    }
    if (options.count) throw UsageError("--count is for a table; a point spans the registers of its format.");
    return map_target(options);
  }
  return table_target(options, writing);
}

// The total width of the cells is the number of registers or bits the read request asks for.
std::int64_t span_of(const Target& target) {
  std::int64_t words = 0;
  for (const maps::Point& cell : target.cells) words += cell.width();
  return words;
}

// The rows a reply's (or a write's) registers make, from the target's first address on.
std::vector<Row> rows_of(const Target& target, const std::vector<int>& values) {
  std::vector<Row> rows;
  for (const maps::Point& cell : target.cells) {
    const Json decoded = maps::point_value(cell, values, target.address);
    // A cell the decoder gives null for yields no row, and the rows after it still follow.
    if (decoded.is_null()) continue;
    Row row;
    row.address = cell.address;
    // The cell's raw slice is offset from the target's first address: a target at 10 and a cell at
    // 12 with a width of 2 take values[2] and values[3].
    const auto first = values.begin() + (cell.address - target.address);
    row.raw.assign(first, first + cell.width());
    row.value = decoded.at("value");
    row.text = decoded.at("text").get<std::string>();
    // The enumeration name and then the unit are appended to the text, so a row may read "3
    // (running) bar".
    if (const auto name = decoded.find("name"); name != decoded.end()) row.text += " (" + name->get<std::string>() + ")";
    if (!cell.unit.empty()) row.text += " " + cell.unit;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Any kind not named here, including a failed connection during polling, maps to LINE_CLOSED.
int status_of(const Result& result) {
  if (result.ok) return GOOD;
  if (result.kind == "timeout") return NO_REPLY;
  if (result.kind == "exception") return EXCEPTION;
  if (result.kind == "crc" || result.kind == "frame") return GARBLED;
  return LINE_CLOSED;
}

// The value a user typed, as encode_point takes it: a number, or a name of the point's
// enumeration.
Json typed_value(const std::string& text, bool from_map) {
  // Parsed with exceptions off, so bad text gives a discarded value that is not a number. "-5" and
  // "1e3" pass as numbers; other words pass only for map points, as enumeration names.
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_number()) return parsed;
  if (from_map) return text;
  throw UsageError("'" + text + "' is not a number.");
}

class Transaction : public TransactionCommand {
 public:
  Transaction(CLI::App& parent, bool writing) : writing_(writing) {
    command_ = parent.add_subcommand(writing ? "write" : "read",
                                     writing ? "write registers or coils once, on a line given by options"
                                             : "read registers or bits once (or every --poll MS), on a line given by options");
    // Stray words are kept as extras instead of failing the parse; run() hands them to
    // refuse_extras before anything else.
    command_->allow_extras();
    add_options(*command_, options_, writing);
  }

  int run() override {
    refuse_extras(*command_);
    // Cheap option checks come first, so a wrong command line is reported before any map file is
    // read or any line is opened.
    if (options_.json && options_.csv) throw UsageError("Choose one output: --json or --csv.");
    if (!options_.line.given()) throw UsageError(NO_LINE);
    if (options_.poll_ms && *options_.poll_ms < 1) throw UsageError("--poll takes milliseconds, at least 1.");
    // target_ must be resolved before the request is built, since both request forms read its
    // table, address and cells.
    target_ = target_of(options_, writing_);
    const Request request = writing_ ? write_request() : read_request(options_.slave, maps::read_function(target_.table),
                                                                        target_.address, span_of(target_));
    const Json settings = options_.line.settings();
    Output output(options_.json ? Style::json : options_.csv ? Style::csv : Style::table, options_.poll_ms.has_value());
    // Started before connect, because interrupts.hpp requires it before any other thread starts,
    // the session's watchdog among them; without --poll a single transaction needs no watching.
    if (options_.poll_ms) watch_interrupts();
    try {
      session().connect(settings);
    } catch (const BadInput& error) {
      throw UsageError(error.what());
    } catch (const TransportError& error) {
      output.failure("Could not open the line: " + std::string(error.what()), error.hint());
      return LINE_CLOSED;
    }
    int status = GOOD;
    do {
      const Result result = session().hold_line().master->execute(request);
      // A write's rows decode written_, the registers that were sent, because the reply to a write
      // carries no values to show.
      output.transaction(result, result.ok ? rows_of(target_, writing_ ? written_ : result.values.value_or(std::vector<int>{}))
                                           : std::vector<Row>{});
      status = status_of(result);
    } while (options_.poll_ms && !wait_or_interrupt(std::chrono::milliseconds(*options_.poll_ms)));
    return status;
  }

 private:
  // The request that writes the values given, in the target's format; keeps what is written.
  Request write_request() {
    if (options_.values.empty()) throw UsageError("Say what to write: --values 1,2,3 (in the --format given, u16 when not).");
    if (target_.table == maps::Table::inputs || target_.table == maps::Table::discrete) {
      throw UsageError("Input registers and discrete inputs are read-only: write to holding registers or coils.");
    }
    if (target_.from_map) {
      // A map point holds one value, so a list for it is refused rather than spilling into the
      // registers after it.
      if (options_.values.size() != 1) throw UsageError("A point takes one value.");
      if (!target_.cells.front().writable) {
        throw UsageError("The point '" + target_.cells.front().name + "' is read-only in its map.");
      }
    } else {
      // One cell per value given, each one value of the format wide, starting at the target's
      // address.
      target_.cells = cells_of(target_.table, target_.address, std::int64_t(options_.values.size()), options_);
    }
    written_.clear();
    for (std::size_t i = 0; i < options_.values.size(); ++i) {
      try {
        // One value may encode to several registers, as the format's width requires; a value
        // outside what the cell holds is rethrown as a usage error naming the cell.
        for (int raw : maps::encode_point(target_.cells[i], typed_value(options_.values[i], target_.from_map))) {
          written_.push_back(raw);
        }
      } catch (const BadInput& error) {
        throw UsageError(std::string(error.what()));
      }
    }
    const std::vector<std::int64_t> values(written_.begin(), written_.end());
    // A single register or coil uses the single-write request, more use the multiple-write one; a
    // coil is on for any nonzero value.
    if (target_.table == maps::Table::coils) {
      return values.size() == 1 ? write_coil(options_.slave, target_.address, values[0] != 0)
                                : write_coils(options_.slave, target_.address, values);
    }
    return values.size() == 1 ? write_register(options_.slave, target_.address, values[0])
                              : write_registers(options_.slave, target_.address, values);
  }

  const bool writing_;
  Options options_;
  Target target_;
  std::vector<int> written_;
};

}  // namespace

// read and write are the same class; only the writing flag given here differs.
std::unique_ptr<TransactionCommand> read_command(CLI::App& parent) { return std::make_unique<Transaction>(parent, false); }
std::unique_ptr<TransactionCommand> write_command(CLI::App& parent) { return std::make_unique<Transaction>(parent, true); }

}  // namespace tolvane::cli
