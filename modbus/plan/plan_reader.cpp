// Reading a plan: the text's checks, the YAML, the top level, maps and steps. Scalars and keys
// are read in plan_text.cpp, targets and expectations in plan_targets.cpp.

#include "plan/plan_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "maps/map_csv.hpp"
#include "plan/plan_reading.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tolvane::plan {

using namespace reading;

namespace {

// The keys each level accepts, handed to reading_.fields; misspelt also uses TOP_KEYS to tell a
// mistyped 'steps' apart from a missing one.
const std::vector<std::string> TOP_KEYS = {"name", "line", "maps", "vars", "steps"};
const std::vector<std::string> LINE_KEYS = {"mode", "port", "baud", "dataBits", "parity", "stopBits", "host",
                                            "tcpPort", "timeoutMs", "retries", "gapMs", "echo", "noise"};
const std::vector<std::string> MAP_KEYS = {"file", "kept", "notation", "name", "slaves"};

// The file's text, or the operating system's reason it cannot be had.
std::optional<std::string> file_text(const std::filesystem::path& path, std::size_t limit, std::string& reason) {
  // Opened in binary mode, so the bytes reach text_fault and the CSV and YAML readers unchanged.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  // Reads in 64 KiB blocks, and a short block ends the loop, whether at end of file or on an error
  // (ferror tells them apart below). The size is checked after each block, so at most the limit
  // plus one block is held. The reason gives the limit in whole MB, 4 MB for MAX_PLAN_BYTES.
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    if (text.size() > limit) {
      std::fclose(file);
      reason = "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MB";
      return std::nullopt;
    }
    if (got < sizeof buffer) break;
  }
  const bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may change it.
  const int error = errno;
  std::fclose(file);
  if (failed) {
    reason = std::strerror(error);
    return std::nullopt;
  }
  return text;
}

// The first place where `text` is not UTF-8 or holds a control character YAML does not allow,
// with what is there; nothing when the text is clean.
std::optional<PlanFault> text_fault(std::string_view text) {
  // Line and column are 1-based, and the column counts characters rather than bytes, so a two-byte
  // character moves it by one. Only a newline starts a new line; tab and carriage return each
  // count as one column.
  int line = 1;
  int column = 1;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = utf8_sequence(text, at);
    // A zero length from utf8_sequence means the byte at `at` starts no valid character.
    if (length == 0) return PlanFault{{line, column}, "the plan is not UTF-8 text: this byte is not part of a character"};
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      return PlanFault{{line, column}, "the plan holds a control character (" + std::to_string(c) +
                                           ") that a plan's text cannot hold"};
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    at += length;
  }
  return std::nullopt;
}

// Reads the top level into a Plan and records each fault in the shared Reading instead of
// stopping, so one pass reports as many faults as it can. Names and slaves of maps already
// accepted live in reading_.plan_maps.
class PlanReader {
 public:
  explicit PlanReader(Reading& reading) : reading_(reading) {}

  Plan read(const YAML::Node& root) {
    Plan plan;
    plan.file = reading_.options().file;
    // The name defaults to the file's stem ("meter_test.yaml" gives "meter_test"), or "plan" when
    // there is no file name. A non-blank 'name' key replaces it.
    const std::string stem = std::filesystem::path(plan.file).stem().string();
    plan.name = stem.empty() ? "plan" : stem;
    const auto fields = reading_.fields(root, Where{1, 1}, "a plan", "{name: ..., steps: [...]}", TOP_KEYS);
    // The root was not a usable mapping. The fault is recorded, and read_checked throws, so this
    // half-filled plan is never used.
    if (!fields) return plan;
    // Variables are set before any other key is read, so every value read afterwards is read with
    // them.
    vars(fields->find("vars"));
    if (const Field* f = fields->find("name")) {
      if (const auto name = reading_.text(f->value, f->where, "'name'", "the plan's name")) {
        if (!trimmed(*name).empty()) plan.name = std::string(trimmed(*name));
      }
    }
    if (const Field* f = fields->find("line")) plan.line = line(*f);
    if (const Field* f = fields->find("maps")) maps_of(*f, plan);
    const Field* steps = fields->find("steps");
    if (!steps) {
      // When misspelt has reported a key close to 'steps', no second fault is added for the
      // missing list.
      if (!misspelt(*fields, "steps", TOP_KEYS)) {
        reading_.fault(fields->where, "the plan has no 'steps' - add a list of steps");
      }
      return plan;
    }
    std::int64_t count = 0;
    // count totals the steps with each repeat multiplied out. A plan over MAX_STEPS is faulted,
    // but the count is still stored.
    plan.steps = read_steps(reading_, *steps, 0, count);
    if (count > MAX_STEPS) {
      reading_.fault(steps->where, "the plan runs more than " + std::to_string(MAX_STEPS) +
                                       " steps with its repeats - repeat fewer times");
    }
    plan.step_count = count;
    return plan;
  }

 private:
  // Plan variables keep their raw scalar text. Variables from the options are applied afterwards
  // and override plan ones of the same name. set_vars runs even without a 'vars' key, so option
  // variables apply in every case.
  void vars(const Field* field) {
    std::map<std::string, std::string> values;
    if (field) {
      const auto fields = reading_.fields(field->value, field->where, "'vars'", "{slave: 1, low: 207}");
      if (fields) {
        for (const auto& [name, f] : fields->by_key) {
          if (!maps::valid_name(name)) {
            reading_.fault(f.where, quoted_input(name) + " cannot name a variable: use letters, digits, '_', '.' and '-'");
          } else if (!f.value.IsScalar()) {
            reading_.fault(where_of(f.value, f.where), "the variable '" + name + "' must be a text or a number, not " +
                                                           shown(f.value));
          } else {
            values[name] = f.value.Scalar();  // as written: a variable's value is not read for variables
          }
        }
      }
    }
    for (const auto& [name, value] : reading_.options().vars) values[name] = value;
    reading_.set_vars(std::move(values));
  }

  // Keeps the line settings as a flat JSON object after normalize. A BadInput from normalize
  // becomes a fault at the 'line' key, and no line is set.
  std::optional<Json> line(const Field& field) {
    const auto fields =
        reading_.fields(field.value, field.where, "'line'", "{mode: tcp, host: 192.168.1.20, tcpPort: 502}", LINE_KEYS);
    if (!fields) return std::nullopt;
    auto settings = reading_.flat_object(*fields);
    if (!settings) return std::nullopt;
    try {
      normalize(*settings);
    } catch (const BadInput& e) {
      reading_.fault(field.where, e.what());
      return std::nullopt;
    }
    return settings;
  }

  // Each entry stands alone: a faulty one is skipped once its fault is recorded, and the rest are
  // still read. An entry joins plan.maps only after add has accepted its name and slaves.
  void maps_of(const Field& field, Plan& plan) {
    const Where here = where_of(field.value, field.where);
    if (!field.value.IsSequence()) {
      reading_.fault(here, "'maps' must be a list of maps, such as - {file: meter.csv, slaves: [1]}, not " +
                               shown(field.value));
      return;
    }
    for (const YAML::Node& item : field.value) {
      const auto fields = reading_.fields(item, here, "a map entry", "{file: meter.csv, slaves: [1]}", MAP_KEYS);
      if (!fields) continue;
      auto map = map_entry(*fields);
      if (!map) continue;
      std::vector<std::int64_t> slaves;
      if (const Field* f = fields->find("slaves")) slaves = slaves_of(*f, map->name);
      if (!add(NamedMap{map, slaves, fields->where})) continue;
      plan.maps.push_back(PlanMap{map, slaves});
    }
  }

  // The map an entry names, read and checked; null after a fault.
  std::shared_ptr<const maps::DeviceMap> map_entry(const Fields& fields) {
    // Exactly one of 'file' and 'kept' must be given. A 'name' is checked first and applies to
    // either source.
    const Field* file = fields.find("file");
    const Field* kept = fields.find("kept");
    if (file && kept) {
      reading_.fault(kept->where, "a map entry takes 'file' or 'kept', not both");
      return nullptr;
    }
    if (!file && !kept) {
      reading_.fault(fields.where, "a map entry needs 'file' (a CSV file) or 'kept' (the name of a kept map)");
      return nullptr;
    }
    std::optional<std::string> rename;
    if (const Field* f = fields.find("name")) {
      rename = reading_.text(f->value, f->where, "'name'", "the map's name");
      if (!rename) return nullptr;
      if (!maps::valid_name(*rename)) {
        reading_.fault(f->where, quoted_input(*rename) + " cannot name a map: use letters, digits, '_', '.' and '-'");
        return nullptr;
      }
    }
    if (kept) {
      if (const Field* f = fields.find("notation")) {
        // Faulted, but reading goes on, so the entry's other faults are still reported.
        reading_.fault(f->where, "'notation' goes with 'file': a kept map's addresses are read already");
      }
      const auto name = reading_.text(kept->value, kept->where, "'kept'", "the name of a kept map");
      if (!name) return nullptr;
      // With no kept_map lookup in the options, every kept name is reported as missing.
      auto map = reading_.options().kept_map ? reading_.options().kept_map(*name) : nullptr;
      if (!map) {
        reading_.fault(where_of(kept->value, kept->where), "there is no kept map named " + quoted_input(*name));
        return nullptr;
      }
      if (!rename) return map;
      // Renaming works on a copy, so the kept map itself keeps its own name.
      auto copy = std::make_shared<maps::DeviceMap>(*map);
      copy->name = *rename;
      return copy;
    }
    // A CSV map without 'notation' reads its addresses as 0-based.
    maps::Notation notation = maps::Notation::zero_based;
    if (const Field* f = fields.find("notation")) {
      const auto text = reading_.text(f->value, f->where, "'notation'", "0-based, 1-based or register");
      if (!text) return nullptr;
      const auto found = maps::notation_from(*text);
      if (!found) {
        reading_.fault(where_of(f->value, f->where),
                       "'notation' must be 0-based, 1-based or register, not " + quoted_input(*text));
        return nullptr;
      }
      notation = *found;
    }
    return csv_map(*file, rename, notation);
  }

  std::shared_ptr<const maps::DeviceMap> csv_map(const Field& file, const std::optional<std::string>& rename,
                                                 maps::Notation notation) {
    const auto name = reading_.text(file.value, file.where, "'file'", "a CSV file's name");
    if (!name) return nullptr;
    const Where here = where_of(file.value, file.where);
    // The file is taken relative to the plan's folder. The map is named after the file's stem
    // unless renamed ("meter.csv" gives "meter"), and that name must still be valid.
    const std::filesystem::path path = reading_.options().folder / *name;
    const std::string map_name = rename ? *rename : path.stem().string();
    if (!maps::valid_name(map_name)) {
      reading_.fault(here, quoted_input(map_name) + " cannot name a map: use letters, digits, '_', '.' and '-' - "
                                                    "give the entry a 'name'");
      return nullptr;
    }
    std::string reason;
    const auto text = file_text(path, maps::CSV_MAX_BYTES, reason);
    if (!text) {
      reading_.fault(here, "Could not read the map " + *name + ": " + reason + ".");
      return nullptr;
    }
    try {
      return std::make_shared<const maps::DeviceMap>(maps::read_map_csv(map_name, *text, notation));
    } catch (const maps::MapFaults& e) {
      // Each listed map fault is reported at the 'file' value, followed by a count of the rest.
      // With 30 faults and 10 listed, "and 20 more faults" follows.
      for (const maps::Fault& fault : e.faults()) reading_.fault(here, *name + ": " + fault.message);
      if (e.total() > e.faults().size()) {
        reading_.fault(here, *name + ": and " + std::to_string(e.total() - e.faults().size()) + " more faults");
      }
    } catch (const BadInput& e) {
      reading_.fault(here, *name + ": " + e.what());
    }
    // Reached only after a fault from one of the catches.
    return nullptr;
  }

  // A single value is read as a one-item list. Each slave must be a whole number from 1 to 247,
  // and repeats are dropped, so [1, 1, 2] gives [1, 2]. A faulty item is reported and left out.
  std::vector<std::int64_t> slaves_of(const Field& field, const std::string& map) {
    std::vector<std::int64_t> out;
    const Where here = where_of(field.value, field.where);
    std::vector<YAML::Node> items;
    if (field.value.IsSequence()) {
      for (const YAML::Node& item : field.value) items.push_back(item);
    } else {
      items.push_back(field.value);
    }
    for (const YAML::Node& item : items) {
      const auto slave = reading_.whole(item, here, "a slave of '" + map + "'", 1, 247);
      if (slave && std::find(out.begin(), out.end(), *slave) == out.end()) out.push_back(*slave);
    }
    return out;
  }

  // Adds a plan map unless its name or one of its slaves is taken already.
  bool add(const NamedMap& next) {
    // Checks the new entry against every map accepted so far and stops at the first clash, naming
    // the line of the earlier entry.
    for (const NamedMap& known : reading_.plan_maps()) {
      if (known.map->name == next.map->name) {
        reading_.fault(next.where, "the plan has a map named " + quoted_input(next.map->name) + " already, on line " +
                                       std::to_string(known.where.line) + " - give this one another 'name'");
        return false;
      }
      for (const std::int64_t slave : next.slaves) {
        if (std::find(known.slaves.begin(), known.slaves.end(), slave) != known.slaves.end()) {
          reading_.fault(next.where, "slave " + std::to_string(slave) + " has a map already: " +
                                         quoted_input(known.map->name) + " on line " + std::to_string(known.where.line));
          return false;
        }
      }
    }
    reading_.plan_maps().push_back(next);
    return true;
  }

  Reading& reading_;
};

// The YAML document of the text, or nothing after a fault.
std::optional<YAML::Node> document(Reading& reading, const std::string& text) {
  std::vector<YAML::Node> documents;
  try {
    // All documents are loaded, so that a second one can be reported rather than passed over.
    documents = YAML::LoadAll(text);
  } catch (const YAML::DeepRecursion& e) {
    // The parser's marks are 0-based; adding one matches Where's 1-based line and column.
    reading.fault(Where{e.mark.line + 1, e.mark.column + 1}, "the plan nests lists and mappings too deep to read");
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    // A negative mark line means the parser gave no place, and Where{} then makes the fault print
    // its message alone.
    const Where where = e.mark.line < 0 ? Where{} : Where{e.mark.line + 1, e.mark.column + 1};
    reading.fault(where, "this is not YAML a plan can be read from: " + e.msg);
    return std::nullopt;
  }
  // An empty text, or a document holding only null, has nothing to read.
  if (documents.empty() || documents[0].IsNull()) {
    reading.fault(Where{}, "the plan is empty - it needs at least 'steps', a list of steps");
    return std::nullopt;
  }
  if (documents.size() > 1) {
    reading.fault(where_of(documents[1], Where{}), "a plan is one YAML document, but a second one starts here after '---'");
    return std::nullopt;
  }
  return documents[0];
}

// Stages run cheapest first, and each stops the read on its first failure: size, then characters,
// then YAML, then the plan's keys. fail throws the faults recorded so far with their total. A plan
// is returned only when no fault was recorded.
Plan read_checked(std::string_view text, const ReadOptions& options) {
  Reading reading(options);
  const auto fail = [&] { throw PlanFaults(options.file, reading.faults(), reading.fault_count()); };
  if (text.size() > MAX_PLAN_BYTES) {
    reading.fault(Where{}, "the plan is larger than " + std::to_string(MAX_PLAN_BYTES / (1024 * 1024)) + " MB");
    fail();
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto fault = text_fault(text)) {
    reading.fault(fault->where, fault->message);
    fail();
  }
  const auto root = document(reading, std::string(text));
  if (!root) fail();
  Plan plan = PlanReader(reading).read(*root);
  if (reading.fault_count() > 0) fail();
  return plan;
}

}  // namespace

std::string PlanFault::text(std::string_view file) const {
  if (where.line <= 0) return message;
  const std::string place = std::to_string(where.line) + ":" + std::to_string(where.column) + ": ";
  return file.empty() ? place + message : std::string(file) + ":" + place + message;
}

// what() is the first fault's full text. The total is raised to at least the number of faults
// listed, so as_json never counts fewer faults than it lists.
PlanFaults::PlanFaults(std::string file, std::vector<PlanFault> faults, std::size_t total)
    : std::runtime_error(faults.empty() ? std::string("The plan has faults.") : faults.front().text(file)),
      file_(std::move(file)),
      faults_(std::move(faults)),
      total_(std::max(total, faults_.size())) {}

Json PlanFaults::as_json() const {
  Json list = Json::array();
  for (const PlanFault& fault : faults_) {
    list.push_back({{"line", fault.where.line},
                    {"column", fault.where.column},
                    {"message", fault.message},
                    {"text", fault.text("")}});
  }
  // One fault reads "1 fault", three read "3 faults".
  const std::string count = total_ == 1 ? "1 fault" : std::to_string(total_) + " faults";
  return {{"error", "The plan has " + count + "; nothing was run."},
          {"hint", "Mend the plan at the lines shown and run it again."},
          {"faults", std::move(list)}};
}

Plan read_plan(std::string_view text, const ReadOptions& options) {
  // PlanFaults pass through unchanged. Any other standard exception is wrapped as a single fault
  // with no place.
  try {
    return read_checked(text, options);
  } catch (const PlanFaults&) {
    throw;
  } catch (const std::exception& e) {
    // The reader's own checks report every fault; anything else escaping is a fault of the
    // reader, told as one fault rather than as a failure of whoever asked.
    throw PlanFaults(options.file, {PlanFault{Where{}, std::string("The plan could not be read: ") + e.what()}});
  }
}

Plan read_plan_file(const std::filesystem::path& file, ReadOptions options) {
  // The options are taken by value and given the plan's path and folder, so map files resolve
  // beside the plan and faults name its file.
  options.file = file.string();
  options.folder = file.parent_path();
  std::string reason;
  const auto text = file_text(file, MAX_PLAN_BYTES, reason);
  if (!text) {
    throw PlanFaults(options.file, {PlanFault{Where{}, "Could not read the plan " + options.file + ": " + reason + "."}});
  }
  return read_plan(*text, options);
}

}  // namespace tolvane::plan
