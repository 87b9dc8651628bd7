// Runs fuzz inputs through their target without the fuzzer, as a program of its own: for
// targets that must not run inside the test process (the routes reach outwards, so they run
// in the sandbox this process makes for itself).
//
// Usage: tolvane_fuzz_replay <target> <file or folder>...
// Exit status 0 when every input passed, 77 when the sandbox could not be made (needs root);
// a failing input ends the program the way it would end the fuzzer, after naming the file.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "route_target.hpp"
#include "targets.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  using Body = void (*)(const std::uint8_t*, std::size_t);
  const std::map<std::string, Body> targets{
      {"parse_hex", tolvane::fuzz::parse_hex_target},
      {"decode_frame", tolvane::fuzz::decode_frame_target},
      {"parse_reply", tolvane::fuzz::parse_reply_target},
      {"rtu_responder", tolvane::fuzz::rtu_responder_target},
      {"mbap_responder", tolvane::fuzz::mbap_responder_target},
      {"device_handle", tolvane::fuzz::device_handle_target},
      {"master_receive", tolvane::fuzz::master_receive_target},
      {"request_head", tolvane::fuzz::request_head_target},
      {"routes", tolvane::fuzz::route_target},
      {"json_body", tolvane::fuzz::json_body_target},
  };
  if (argc < 3 || !targets.contains(argv[1])) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "routes" && !tolvane::fuzz::enter_sandbox()) {
    std::fprintf(stderr, "the routes replay needs root for its sandbox\n");
    return 77;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    if (fs::is_directory(argv[i])) {
      for (const auto& entry : fs::directory_iterator(argv[i])) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(argv[i])) {
      inputs.emplace_back(argv[i]);
    }
  }
  const Body body = targets.at(argv[1]);
  for (const fs::path& input : inputs) {
    std::fprintf(stderr, "%s\n", input.c_str());
    std::ifstream in(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  std::fflush(nullptr);
  // Background threads of the engine may still run: leave without destroying anything.
  std::quick_exit(0);
}
