/*
 * Passes each libFuzzer input, unchanged, to the request_head target.
 */
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::request_head_target(data, size);
  return 0;
}
