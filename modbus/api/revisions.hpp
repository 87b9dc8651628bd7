#pragma once

// What the routes that replace a shared setup (PUT /blocks, PUT /workspace) read alike: the
// revision the change was based on (util/revision.hpp).

#include <cstdint>
#include <optional>

#include "util/json.hpp"

namespace tolvane::api {

// The body's `revision`: nothing when it is absent or null (the change then applies whatever
// the current revision), else a whole number of 0 or more, a JSON integer or a number with no
// fraction. Anything else throws BadInput.
std::optional<std::int64_t> based_on_revision(const Json& body);

}  // namespace tolvane::api
