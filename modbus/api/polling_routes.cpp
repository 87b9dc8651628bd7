// /blocks, /polling, /blocks/<block_id>/read and /record/*: the page's wishes handed to the
// session's poller and recorder. Block data and the recorder's status come back through
// /state.

#include <httplib.h>

#include <algorithm>
#include <ctime>

#include "api/conventions.hpp"
#include "api/revisions.hpp"
#include "api/routes.hpp"
#include "maps/point.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "store.hpp"
#include "util/numbers.hpp"
#include "util/spawn.hpp"
#include "util/utf8.hpp"

namespace tolvane::api {

namespace {

constexpr double SHORTEST_INTERVAL = 0.01;  // seconds
constexpr double DEFAULT_INTERVAL_MS = 1000;
constexpr std::size_t LABEL_MAX = 120;  // characters
constexpr const char* NOT_SET_UP = "That block is not set up yet - try again in a moment.";

// A text as the page may send it: a string as it is, a number as its JSON text.
std::optional<std::string> as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::optional<std::int64_t> whole_member(const Json& element, const char* key) {
  const auto found = element.find(key);
  if (found == element.end()) return std::nullopt;
  return whole_number(*found);
}

// The map points a block reads, or none. Unlike a block's numbers, which the request builder
// judges when the block is polled, a point is checked here: its faults say what to mend, and a
// point the engine could not decode would only ever show as missing.
std::shared_ptr<const std::vector<maps::Point>> points_from(const Json& element, const std::string& id) {
  const auto list = element.find("points");
  if (list == element.end() || list->is_null()) return nullptr;
  if (!list->is_array()) throw BadInput("Block '" + id + "': its points must be a list.");
  maps::DeviceMap points{"block", {}};
  points.points.reserve(list->size());
  try {
    for (const Json& point : *list) {
      points.points.push_back(maps::point_from_json(point, points.points.size() + 1));
    }
    maps::check_map(points);
  } catch (const maps::MapFaults& faults) {
    throw BadInput("Block '" + id + "': " + std::string(faults.what()));
  }
  return std::make_shared<const std::vector<maps::Point>>(std::move(points.points));
}

// One element of PUT /blocks, or nothing when it lacks a required key or holds a value that
// cannot be converted. Ranges are left to the request builder, when the block is polled.
std::optional<Block> block_from(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  if (id == element.end()) return std::nullopt;
  Block block;
  const auto id_text = as_text(*id);
  const auto slave = whole_member(element, "slave");
  const auto function = whole_member(element, "function");
  const auto address = whole_member(element, "address");
  const auto quantity = whole_member(element, "quantity");
  if (!id_text || !slave || !function || !address || !quantity) return std::nullopt;
  double interval_ms = DEFAULT_INTERVAL_MS;
  if (const auto interval = element.find("intervalMs"); interval != element.end()) {
    const auto ms = decimal_number(*interval);
    if (!ms) return std::nullopt;
    interval_ms = *ms;
  }
  block.id = *id_text;
  block.slave = *slave;
  block.function = *function;
  block.address = *address;
  block.quantity = *quantity;
  block.interval = std::max(interval_ms / 1000.0, SHORTEST_INTERVAL);
  block.enabled = flag(element, "enabled", true);
  block.points = points_from(element, block.id);
  return block;
}

// With `revision`, a list that another writer replaced since is left alone (409): the writer
// merges its change into that list and sends again. A list longer than the poller holds is
// refused by its length as sent, before any element is looked at, so that the number in the
// message is one the sender can see.
void put_blocks(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const std::optional<std::int64_t> based_on = based_on_revision(body);
  std::vector<Block> blocks;
  if (const auto list = body.find("blocks"); list != body.end() && list->is_array()) {
    Poller::check_block_count(list->size());
    blocks.reserve(list->size());
    for (const Json& element : *list) {
      if (auto block = block_from(element)) blocks.push_back(std::move(*block));
    }
  }
  const std::int64_t revision = session().poller().set_blocks(blocks, based_on);
  send_json(response, {{"ok", true}, {"revision", revision}});
}

void polling(const httplib::Request& request, httplib::Response& response) {
  Poller& poller = session().poller();
  if (flag(_body(request), "running")) {
    session().require();
    poller.start();
  } else {
    poller.stop();
  }
  send_json(response, {{"ok", true}, {"polling", poller.running()}});
}

void read_block(const httplib::Request& request, httplib::Response& response) {
  // Read through the master whose turn is held: asking the session again could find the line
  // in the middle of a search's reopening and call the block unknown.
  const HeldLine line = session().hold_line();
  const auto result = session().poller().poll_now(request.matches[1].str(), *line.master);
  if (!result) {
    _fail(response, NOT_SET_UP, 404);
    return;
  }
  send_json(response, result->as_dict());
}

// A member converted by `convert`, `fallback` when absent, null or "", bad input otherwise.
template <typename T, typename Convert>
std::optional<T> optional_member(const Json& element, const char* key, Convert convert, const char* message) {
  const auto found = element.find(key);
  if (found == element.end() || found->is_null() || (found->is_string() && found->get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  const auto value = convert(*found);
  if (!value) throw BadInput(message);
  return static_cast<T>(*value);
}

// A text member, or `fallback` when it is absent, null or empty.
std::string text_or_default(const Json& element, const char* key, const char* fallback) {
  const std::string value = text(element, key, fallback);
  return value.empty() ? fallback : value;
}

// One recorded column from the page's description, with the defaults and bounds of a column.
Column column_from(const Json& element, const std::string& block_id) {
  Column column;
  column.block_id = block_id;
  column.index = std::max<std::int64_t>(0, optional_member<std::int64_t>(element, "index", whole_number,
                                                                        "index must be a whole number.")
                                              .value_or(0));
  column.words = static_cast<int>(std::clamp<std::int64_t>(
      optional_member<std::int64_t>(element, "words", whole_number, "words must be a whole number.").value_or(1), 1,
      4));
  column.format = text_or_default(element, "format", "u16");
  column.order = text_or_default(element, "order", "ABCD");
  column.scale = optional_member<double>(element, "scale", decimal_number, "scale must be a number.");
  column.decimals = optional_member<std::int64_t>(element, "decimals", whole_number, "decimals must be a whole number.");
  column.bits = flag(element, "bits");
  if (const auto label = element.find("label"); label != element.end() && !label->is_null()) {
    const auto label_text = as_text(*label);
    if (!label_text) throw BadInput("label must be a text.");
    column.label = utf8_prefix(*label_text, LABEL_MAX);
  }
  return column;
}

std::vector<Column> columns_from(const Json& body) {
  const auto list = body.find("columns");
  if (list == body.end() || !list->is_array()) throw BadInput("Nothing to record.");
  std::vector<Column> columns;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const auto block_id = element.find("blockId");
    if (block_id == element.end()) continue;
    const auto id = as_text(*block_id);
    if (!id || id->empty()) continue;
    columns.push_back(column_from(element, *id));
  }
  return columns;
}

// modbus-log-20240501-134512.csv, in local time. Two recordings started within the same
// second get the same name here; the recorder then numbers the second one.
std::string default_recording_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "modbus-log-%Y%m%d-%H%M%S.csv", &local);
  return buffer;
}

// The recording's file name. A name is only a name: one that names a folder, or would lead
// out of the recordings folder, is refused rather than followed.
std::string recording_name(const Json& body) {
  const auto found = body.find("name");
  if (found == body.end() || !truthy(*found)) return default_recording_name();
  const auto name = as_text(*found);
  if (!name) throw BadInput("name must be a text.");
  if (*name == "." || *name == ".." || name->find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    throw BadInput("A recording's name is a file name, without folders.");
  }
  return *name;
}

void record_start(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  std::vector<Column> columns = columns_from(body);
  // Refused before any dialog, so the user is not asked for a file that will not be written.
  if (columns.empty()) throw BadInput(NOTHING_TO_RECORD);
  const std::string name = recording_name(body);
  const double every_ms = optional_member<double>(body, "everyMs", decimal_number, "everyMs must be a number.").value_or(0);
  std::filesystem::path path;
  // The desktop's save dialog asks before it hands back a file that exists.
  IfTaken if_taken = IfTaken::number;
  if (const auto dialog = hooks().save_dialog) {
    path = dialog(name, {"CSV (*.csv)"});
    if (path.empty()) {
      send_json(response, {{"ok", false}, {"cancelled", true}});
      return;
    }
    if_taken = IfTaken::replace;
  }
  // The reply carries the status of the recording this request began, with the path really
  // taken: another start a moment later must not show up in this one's reply.
  Json started;
  try {
    if (path.empty()) path = store::data_dir() / "recordings" / name;
    started = session().recorder().start(path, std::move(columns), std::max(0.0, every_ms / 1000.0), if_taken);
  } catch (const std::system_error& error) {
    throw FileError("Could not create the file: " + error.code().message(), "Pick a folder you can write to.");
  }
  send_json(response, {{"ok", true}, {"record", std::move(started)}});
}

void record_stop(const httplib::Request&, httplib::Response& response) {
  session().recorder().stop();
  send_json(response, {{"ok", true}, {"record", session().recorder().status()}});
}

// Opens the folder of the latest recording in the desktop's file manager, without waiting for
// it; nothing is started where no desktop session is reachable. `shown` tells the page whether
// a file manager was asked at all, so that it never claims one was where none could be.
void record_reveal(const httplib::Request&, httplib::Response& response) {
  const std::string path = session().recorder().status()["path"].get<std::string>();
  std::error_code error;
  if (path.empty() || !std::filesystem::exists(path, error)) throw BadInput("There is no recording to show.");
  const bool shown =
      desktop_available() && spawn_detached({"xdg-open", std::filesystem::path(path).parent_path().string()});
  send_json(response, {{"ok", true}, {"shown", shown}});
}

}  // namespace

void add_polling_routes(httplib::Server& server) {
  server.Put(route("/blocks"), put_blocks);
  server.Post(route("/polling"), polling);
  // Any id, slashes and line ends included: the path arrives URL-decoded, so an id sent as
  // a%2Fb reads "a/b" here, and the greedy match leaves only the last "/read" outside it.
  server.Post(route("/blocks/([\\s\\S]*)/read"), read_block);
  server.Post(route("/record/start"), record_start);
  server.Post(route("/record/stop"), record_stop);
  server.Post(route("/record/reveal"), record_reveal);
}

}  // namespace tolvane::api
