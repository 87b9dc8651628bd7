// Replays the fuzzers' seed inputs and every input that once made a target fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "targets.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

void replay(const std::string& target, void (*body)(const std::uint8_t*, std::size_t)) {
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path folder = fs::path(TOLVANE_SOURCE_DIR) / "fuzz" / kind / target;
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with('.')) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0) << "no inputs for " << target;
}

TEST(FuzzRegressions, ParseHex) { replay("parse_hex", fuzz::parse_hex_target); }
TEST(FuzzRegressions, DecodeFrame) { replay("decode_frame", fuzz::decode_frame_target); }
TEST(FuzzRegressions, ParseReply) { replay("parse_reply", fuzz::parse_reply_target); }

}  // namespace
}  // namespace tolvane
