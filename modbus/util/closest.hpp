#pragma once

// Did-you-mean for names a user types: keys of a plan, a plant file or a generator, kinds,
// map names. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// `text` in lower case without '_', '-' and blanks: the commonest slips between maxMs, max_ms
// and MaxMS vanish, so that names can be compared as typed.
std::string folded(std::string_view text);

// The closest of `known` to `typed` when it is close enough to be a slip of the keyboard
// (compared folded, at most two edits, a swap of neighbours counting as one), else "".
std::string closest(std::string_view typed, const std::vector<std::string>& known);

}  // namespace tolvane
