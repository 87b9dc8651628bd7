/*
 * Gives the window functions to a loader as one static table, returned by a C entry point with
 * default visibility for lookup by name.
 */
#include "window_module.hpp"

namespace tolvane::window {
namespace {

const ModuleTable TABLE{MODULE_VERSION, open_window, save_dialog, open_dialog, close, _answer_dialogs_with};

}  // namespace
}  // namespace tolvane::window

extern "C" __attribute__((visibility("default"))) const tolvane::window::ModuleTable* tolvane_window_module() {
  return &tolvane::window::TABLE;
}
