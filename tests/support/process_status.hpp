#pragma once

#include <fstream>
#include <string>

namespace tolvane::testing {

// A number the kernel keeps about this process, such as "VmRSS" (kB) or "Threads"; -1 when
// the field is not there.
inline long process_status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace tolvane::testing
