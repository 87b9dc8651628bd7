// Replays the fuzzers' corpora and every input that once made a target fail. The routes run
// in a program of their own (they connect wherever an input says, inside its sandbox).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/subprocess.hpp"
#include "targets.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the folder that holds one kind of input for one target under the source tree's fuzz
// directory, for example fuzz/regressions/parse_hex.
fs::path inputs(const char* kind, const std::string& target) { return fs::path(TOLVANE_SOURCE_DIR) / "fuzz" / kind / target; }

// Runs each target in this process by passing it the raw bytes of each file from the target's
// corpus and regressions folders; a crash or a failed expectation inside body fails the test, and
// a missing folder is simply skipped.
void replay(const std::string& target, void (*body)(const std::uint8_t*, std::size_t)) {
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path folder = inputs(kind, target);
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Subfolders and files whose names begin with a dot are not inputs.
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with('.')) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The file is read whole and in binary, so body gets exactly the stored bytes, zeros and
      // line endings included.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The trace stays in scope through the call, so any failure inside body reports which input
      // file caused it.
      SCOPED_TRACE(entry.path().string());
      body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  // Without this, an empty or renamed folder would let the test pass without having replayed
  // anything.
  EXPECT_GT(replayed, 0) << "no inputs for " << target;
}

TEST(FuzzRegressions, ParseHex) { replay("parse_hex", fuzz::parse_hex_target); }
TEST(FuzzRegressions, DecodeFrame) { replay("decode_frame", fuzz::decode_frame_target); }
TEST(FuzzRegressions, ParseReply) { replay("parse_reply", fuzz::parse_reply_target); }
TEST(FuzzRegressions, RtuResponder) { replay("rtu_responder", fuzz::rtu_responder_target); }
TEST(FuzzRegressions, MbapResponder) { replay("mbap_responder", fuzz::mbap_responder_target); }
TEST(FuzzRegressions, DeviceHandle) { replay("device_handle", fuzz::device_handle_target); }
TEST(FuzzRegressions, MasterReceive) { replay("master_receive", fuzz::master_receive_target); }
TEST(FuzzRegressions, RequestHead) { replay("request_head", fuzz::request_head_target); }
TEST(FuzzRegressions, JsonBody) { replay("json_body", fuzz::json_body_target); }

TEST(FuzzRegressions, Routes) {
  // argv starts with the replay program and the target name; each existing input folder is
  // appended after them.
  std::vector<std::string> argv{TOLVANE_FUZZ_REPLAY, "routes"};
  for (const char* kind : {"corpus", "regressions"}) {
    if (fs::is_directory(inputs(kind, "routes"))) argv.push_back(inputs(kind, "routes").string());
  }
  // Two entries are always there, so a size above 2 means at least one input folder was found.
  ASSERT_GT(argv.size(), 2U) << "no inputs for routes";
  testing::Subprocess replay(argv);
  // If the program does not exit within 100 s, the optional is empty; an empty optional never
  // equals 0, so the assertion below fails.
  const std::optional<int> status = replay.wait_for_exit(100s);
  if (status == 77) GTEST_SKIP() << "the routes' sandbox needs root";
  // Only the last 4000 characters of the output go into the failure message, or all of it when it
  // is shorter.
  ASSERT_EQ(status, 0) << replay.output().substr(replay.output().size() > 4000 ? replay.output().size() - 4000 : 0);
  // The program's report line shows that inputs were actually replayed rather than the program
  // exiting early.
  EXPECT_NE(replay.output().find("replayed "), std::string::npos);
}

}  // namespace
}  // namespace tolvane
