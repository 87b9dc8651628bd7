/*
 * Passes each libFuzzer input, unchanged, to the decode_frame target.
 */
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::decode_frame_target(data, size);
  return 0;
}
