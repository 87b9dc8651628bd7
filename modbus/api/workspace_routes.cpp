// /workspace, /file/save and /file/open: the page's saved setup in the data folder, and text
// files saved and opened through the desktop window's native dialogs. Without a window the
// file routes answer 501 and the page falls back to the browser.

#include <httplib.h>

#include "api/conventions.hpp"
#include "api/log_text.hpp"
#include "api/revisions.hpp"
#include "api/routes.hpp"
#include "protocol/errors.hpp"
#include "session.hpp"
#include "store.hpp"
#include "util/numbers.hpp"

namespace tolvane::api {

namespace {

// The most text /file/open brings back; the rest of a longer file is ignored.
constexpr std::size_t OPEN_CHARACTERS_MAX = 5'000'000;

Json cancelled() { return {{"ok", false}, {"cancelled", true}}; }

// `damaged` is there while a damaged file set aside is all the folder holds, so that the page can
// tell the user why their setup is gone and say nothing on a first run. It lasts until the next
// save rather than for one reply: a page that has to ask again, or a second page opened
// meanwhile, is told as well.
void get_workspace(const httplib::Request&, httplib::Response& response) {
  const store::RevisedWorkspace saved = store::load_revised_workspace();
  Json reply = {{"workspace", saved.workspace ? *saved.workspace : Json()},
                {"folder", store::data_dir().string()},
                {"revision", saved.revision}};
  std::error_code ignored;
  if (!saved.workspace && std::filesystem::exists(store::data_dir() / store::DAMAGED_WORKSPACE_FILE, ignored)) {
    reply["damaged"] = true;
  }
  send_json(response, reply);
}

// A write failure escapes as the generic 500 reply; the previous workspace stays whole. With
// `revision`, a workspace another page saved since is kept (409) for this page to merge into.
void put_workspace(const httplib::Request& request, httplib::Response& response) {
  const Json body = _body(request);
  const auto workspace = body.find("workspace");
  if (workspace == body.end() || !workspace->is_object()) throw BadInput("No workspace in the request.");
  const std::int64_t revision = store::save_revised_workspace(*workspace, based_on_revision(body));
  send_json(response, {{"ok", true}, {"revision", revision}});
}

// The dialog's file-type filters, such as "CSV (*.csv)".
std::vector<std::string> types_from(const Json& body) {
  std::vector<std::string> types;
  const auto found = body.find("types");
  if (found == body.end() || found->is_null()) return types;
  if (!found->is_array()) throw BadInput("types must be a list of texts.");
  for (const Json& type : *found) {
    if (!type.is_string()) throw BadInput("types must be a list of texts.");
    types.push_back(type.get<std::string>());
  }
  return types;
}

std::string file_name(const Json& body) {
  const auto found = body.find("name");
  if (found == body.end() || !truthy(*found)) return "export.txt";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// What to save: the given content, or, when there is none and `log` asks for it, the whole
// traffic log as it stands now, before the dialog opens.
std::string content_to_save(const Json& body) {
  const auto content = body.find("content");
  const bool absent = content == body.end() || content->is_null();
  if (absent && flag(body, "log")) {
    const Json& format = body.at("log");
    return log_file_text(session().log(), format.is_string() && format.get<std::string>() == "csv");
  }
  return text(body, "content");
}

void save_file(const httplib::Request& request, httplib::Response& response) {
  const auto dialog = hooks().save_dialog;
  if (!dialog) {
    _fail(response, "No desktop window - the browser will download it instead.", 501);
    return;
  }
  const Json body = _body(request);
  const std::string name = file_name(body);
  const std::vector<std::string> types = types_from(body);
  const std::string content = content_to_save(body);
  const std::string path = dialog(name, types);
  if (path.empty()) {
    send_json(response, cancelled());
    return;
  }
  try {
    store::write_atomic(path, content);
  } catch (const std::system_error& error) {
    throw FileError("Could not save: " + error.code().message());
  }
  send_json(response, {{"ok", true}, {"path", path}});
}

// The part of the path after the last slash or backslash.
std::string last_component(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void open_file(const httplib::Request& request, httplib::Response& response) {
  const auto dialog = hooks().open_dialog;
  if (!dialog) {
    _fail(response, "No desktop window - the browser will ask instead.", 501);
    return;
  }
  const std::vector<std::string> types = types_from(_body(request));
  const std::string path = dialog(types);
  if (path.empty()) {
    send_json(response, cancelled());
    return;
  }
  std::optional<std::string> content;
  try {
    content = store::read_text(path, OPEN_CHARACTERS_MAX);
  } catch (const std::system_error& error) {
    throw FileError("Could not open: " + error.code().message());
  }
  if (!content) throw BadInput("That file is not a text file.");
  send_json(response, {{"ok", true}, {"path", path}, {"name", last_component(path)}, {"content", *content}});
}

}  // namespace

void add_workspace_routes(httplib::Server& server) {
  server.Get(route("/workspace"), get_workspace);
  server.Put(route("/workspace"), put_workspace);
  server.Post(route("/workspace"), put_workspace);
  server.Post(route("/file/save"), save_file);
  server.Post(route("/file/open"), open_file);
}

}  // namespace tolvane::api
