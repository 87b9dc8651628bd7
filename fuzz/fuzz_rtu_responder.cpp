/*
 * Passes each libFuzzer input, unchanged, to the rtu_responder target.
 */
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::rtu_responder_target(data, size);
  return 0;
}
