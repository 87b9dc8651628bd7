/*
 * Passes each libFuzzer input, unchanged, to the master_receive target.
 */
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::master_receive_target(data, size);
  return 0;
}
