// Linked into a test build of the program, never into the program itself: answers the
// window's file dialogs the way a test asks, through the dialogs themselves, and writes down
// what each dialog offered.
//
// TOLVANE_TEST_DIALOGS names a folder. Whenever a dialog is on screen, the file "answer" there
// is read: "cancel" presses Cancel, "choose <path>" enters the path and presses Save or Open,
// anything else (or no file) leaves the dialog open. Each dialog adds one JSON line to the
// file "shown" there: {"kind": "SAVE" or "OPEN", "name": the suggested name, "filters": [...]}.
// Without the variable nothing is installed and the program behaves as the real one.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/json.hpp"
#include "desktop.hpp"

namespace {

using tolvane::window::DialogAnswer;
using tolvane::window::DialogKind;
using tolvane::window::ShownDialog;

DialogAnswer answer_from(const std::filesystem::path& folder, const ShownDialog& seen) {
  {
    tolvane::Json line = {{"kind", seen.kind == DialogKind::SAVE ? "SAVE" : "OPEN"},
                          {"name", seen.suggested_name},
                          {"filters", seen.filters}};
    std::ofstream shown(folder / "shown", std::ios::app);
    shown << line.dump() << "\n";
  }
  std::ifstream in(folder / "answer");
  std::string word;
  in >> word;
  DialogAnswer answer;
  if (word == "cancel") {
    answer.action = DialogAnswer::Action::CANCEL;
  } else if (word == "choose") {
    answer.action = DialogAnswer::Action::CHOOSE;
    std::getline(in >> std::ws, answer.path);
  }
  return answer;
}

[[maybe_unused]] const bool installed = [] {
  const char* folder = std::getenv("TOLVANE_TEST_DIALOGS");
  if (folder == nullptr || folder[0] == '\0') return false;
  tolvane::desktop::_answer_dialogs_with(
      [path = std::filesystem::path(folder)](const ShownDialog& seen) { return answer_from(path, seen); });
  return true;
}();

}  // namespace
