/*
 * Feeds libFuzzer inputs to the route target, but only after the process has entered its sandbox.
 */
#include <cstdio>
#include <cstdlib>

#include "route_target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once, before any input; without the sandbox, no input is run.
  if (!tolvane::fuzz::enter_sandbox()) {
    std::fprintf(stderr, "fuzz_routes runs only in a sandbox of its own, which needs root (network and mount namespaces).\n");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::fuzz::route_target(data, size);
  return 0;
}
