// A program that saves a large workspace into a folder again and again until it is killed:
// the test kills it in the middle of a save and checks what is left. Each version holds its
// number and a payload of `bytes` bytes, so a torn file cannot pass for a whole one. With a
// number of saves it ends after that many, so its system calls can be watched from outside.
//
// Usage: tolvane_save_child <folder> <bytes> [saves]

#include <cstdio>
#include <string>

#include "store.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::string folder = argv[1];
  const std::size_t bytes = std::stoul(argv[2]);
  const int saves = argc == 4 ? std::stoi(argv[3]) : 0;
  std::puts("saving");
  std::fflush(stdout);
  for (int version = 1; saves == 0 || version <= saves; ++version) {
    const tolvane::Json workspace = {{"version", version}, {"payload", std::string(bytes, static_cast<char>('a' + version % 26))}};
    tolvane::store::save_workspace(workspace, folder);
  }
  return 0;
}
