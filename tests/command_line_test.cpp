// The program's sub-commands as a user or a CI script runs them: the built program as a
// process, against an independent slave (libmodbus) and scripted peers on loopback.

#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "protocol/crc.hpp"
#include "support/free_port.hpp"
#include "support/libmodbus_server.hpp"
#include "support/line_peers.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::LibmodbusServer;
using testing::LoopbackPeer;
using testing::Subprocess;
using testing::TempDir;

// Generous: a transaction takes milliseconds, but a busy machine may hold a process for seconds.
constexpr auto EXIT_WAIT = 60s;

// One finished run of the program: its exit status and all it printed, which each test matches
// against what it expects.
struct Finished {
  // Stays -1 when the process was still running after the wait, so a hang fails every status check
  // and its output is shown.
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the built program and waits up to EXIT_WAIT for it. The arguments are taken by value so the
// executable can be put in front without changing the caller's vector.
Finished run_program(std::vector<std::string> arguments) {
  // The executable goes first, as argv[0]; the test's own arguments follow in their order.
  arguments.insert(arguments.begin(), TOLVANE_EXE);
  Subprocess program(arguments);
  const auto status = program.wait_for_exit(EXIT_WAIT);
  // value_or(-1) turns a run that did not end in time into the status -1, which no case expects.
  return {status.value_or(-1), program.output()};
}

// The first line of `output` that is a JSON object.
Json first_json(const std::string& output) {
  // Reads the output line by line. Log text or a table printed before the JSON is skipped, and
  // only the first line that starts with '{' is parsed.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) return Json::parse(line, nullptr, false);
  }
  // With no JSON line at all the result is null, so the callers' is_object() check fails and shows
  // the output.
  return nullptr;
}

// The HOST:PORT form that --tcp and --rtu-tcp take, on loopback, as every peer in these tests
// listens there.
std::string tcp_line(int port) { return "127.0.0.1:" + std::to_string(port); }

// A Modbus TCP peer that takes every request and never answers, until the master hangs up.
void never_answer(int fd) {
  char buffer[512];
  // poll() reports both incoming bytes and a hang-up as readable. recv() then returns 0 on the
  // master's close, which ends the loop.
  pollfd waiting{fd, POLLIN, 0};
  // Bounded, so that a test that fails cannot hang on its peer.
  while (poll(&waiting, 1, 30000) == 1 && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// An RTU-over-TCP peer that answers every read of holding registers with a garbled frame: the
// right length with a wrong CRC.
void answer_garbled(int fd) {
  // Each request is read as exactly 8 bytes, the size of an RTU read request: unit, function,
  // address, count and CRC.
  for (;;) {
    const Bytes request = testing::receive_exactly(fd, 8, 30s);
    // A short read means the master closed, or 30 s passed with no request, so the peer stops
    // serving.
    if (request.size() < 8) return;
    // A well-formed reply body: the request's unit, function 3, a byte count of 2 and the one
    // register 0x1234.
    Bytes reply{request[0], 0x03, 0x02, 0x12, 0x34};
    // Inverting every bit of the right CRC makes the check wrong for certain while the length
    // stays right. The master reads a whole frame and rejects it as a CRC error (status 5), not as
    // a timeout.
    const std::uint16_t crc = crc16(reply) ^ 0xFFFF;
    // The CRC goes low byte first, as RTU frames carry it.
    reply.push_back(crc & 0xFF);
    reply.push_back(crc >> 8);
    testing::send_all(fd, reply);
  }
}

// Each outcome on the line has its own exit status: 0 for ok, 3 for no reply, 4 for an exception
// reply, 5 for a CRC error and 6 when the line cannot be opened. The first JSON line must agree
// with that status through its ok, error and hint fields.
TEST(CommandLine, ReadAndWriteExitStatusesTellWhatHappenedOnTheLine) {
  LibmodbusServer server;
  {
    // The guard is scoped so the table is unlocked again before the server has to answer the
    // program.
    auto guard = server.guard();
    server.tables().tab_registers[0] = 1234;
  }
  LoopbackPeer silent(never_answer);
  LoopbackPeer garbled(answer_garbled);
  // A port found free and then not listened on, so a connect to it is expected to be refused.
  const int closed_port = testing::free_port();
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
    int status;
    std::string error;  // the JSON's error, "" when ok
  };
  // The "no reply" case sets a --timeout of 300 so that waiting on the silent peer ends quickly.
  const Case cases[] = {
      {"good reply", {"read", "--tcp", tcp_line(server.port()), "--holding", "0", "--json"}, 0, ""},
      {"good write", {"write", "--tcp", tcp_line(server.port()), "--holding", "5", "--values", "7,8", "--json"}, 0, ""},
      {"no reply", {"read", "--tcp", tcp_line(silent.port()), "--holding", "0", "--timeout", "300", "--json"}, 3,
       "No reply from unit 1"},
      {"exception reply", {"read", "--tcp", tcp_line(server.port()), "--holding", "99", "--count", "5", "--json"}, 4,
       "Exception 02: Illegal data address"},
      {"CRC error", {"read", "--rtu-tcp", tcp_line(garbled.port()), "--holding", "0", "--json"}, 5, "CRC"},
      {"line cannot be opened", {"read", "--tcp", tcp_line(closed_port), "--holding", "0", "--json"}, 6,
       "Could not open the line"},
      {"serial port missing", {"read", "--serial", "/dev/tolvane-no-such-port", "--holding", "0", "--json"}, 6,
       "Could not open the line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished finished = run_program(c.arguments);
    EXPECT_EQ(finished.status, c.status) << finished.output;
    const Json reply = first_json(finished.output);
    ASSERT_TRUE(reply.is_object()) << finished.output;
    // ok must be true exactly when the status is 0, and false in every failing case.
    EXPECT_EQ(reply["ok"], c.status == 0) << finished.output;
    if (c.status == 0) {
      EXPECT_TRUE(reply["values"].is_array()) << finished.output;
      EXPECT_TRUE(reply["decoded"].is_array()) << finished.output;
      EXPECT_TRUE(reply["ms"].is_number()) << finished.output;
    } else {
      // The error need only contain the expected text, so "CRC" accepts any wording of a CRC
      // failure.
      EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << finished.output;
      EXPECT_TRUE(reply["hint"].is_string()) << finished.output;
    }
  }
  // The "good write" case wrote 7 and 8 from address 5, so after all cases registers 5 and 6 must
  // hold them. They are read under the guard.
  auto guard = server.guard();
  EXPECT_EQ(server.tables().tab_registers[5], 7);
  EXPECT_EQ(server.tables().tab_registers[6], 8);
}

TEST(CommandLine, ReadsAndWritesValuesInTheFormatAsked) {
  LibmodbusServer server;
  {
    auto guard = server.guard();
    // 65.5 as f32 is 0x42830000. In ABCD the high word comes first, so register 0 holds 0x4283 and
    // register 1 holds 0.
    server.tables().tab_registers[0] = 0x4283;  // 65.5 as f32, ABCD
    server.tables().tab_registers[1] = 0x0000;
    // -2.25 as f32 is 0xC0100000. In CDAB the low word comes first, so register 2 holds 0x0000 and
    // register 3 holds 0xC010.
    server.tables().tab_registers[2] = 0x0000;  // -2.25 as f32, CDAB
    server.tables().tab_registers[3] = 0xC010;
    server.tables().tab_input_registers[4] = 2301;
    server.tables().tab_bits[3] = 1;
  }
  const std::string line = tcp_line(server.port());
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
    Json values;
    Json decoded;
  };
  // Reading registers 0 to 3 in CDAB turns the first pair into 0x00004283, a tiny denormal. That
  // is within 1e-9 of the expected 0.0, while the second pair gives -2.25. The scaled case gives
  // 2301 × 0.1 = 230.1.
  const Case cases[] = {
      {"f32", {"--holding", "0", "--format", "f32"}, {0x4283, 0}, {65.5}},
      {"two f32 in CDAB", {"--holding", "0", "--count", "4", "--format", "f32", "--order", "CDAB"},
       {0x4283, 0, 0, 0xC010}, {0.0, -2.25}},
      {"scaled input register", {"--inputs", "4", "--scale", "0.1"}, {2301}, {230.1}},
      {"a coil", {"--coils", "3"}, {1}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options common to every case come first, and each case's own options are appended after
    // them.
    std::vector<std::string> arguments{"read", "--tcp", line, "--json"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Finished finished = run_program(arguments);
    ASSERT_EQ(finished.status, 0) << finished.output;
    const Json reply = first_json(finished.output);
    EXPECT_EQ(reply["values"], c.values) << finished.output;
    // The sizes are compared first, so the loop below never indexes past the end of the reply's
    // decoded array.
    ASSERT_EQ(reply["decoded"].size(), c.decoded.size()) << finished.output;
    for (std::size_t i = 0; i < c.decoded.size(); ++i) {
      // Compared with a tolerance because scaled values such as 2301 × 0.1 are not exact in binary
      // floating point.
      EXPECT_NEAR(reply["decoded"][i].get<double>(), c.decoded[i].get<double>(), 1e-9) << finished.output;
    }
  }

  // The default order is ABCD, so writing 65.5 as f32 puts 0x4283 at register 10 and 0 at register
  // 11.
  const Finished written = run_program({"write", "--tcp", line, "--holding", "10", "--format", "f32", "--values", "65.5"});
  EXPECT_EQ(written.status, 0) << written.output;
  auto guard = server.guard();
  EXPECT_EQ(server.tables().tab_registers[10], 0x4283);
  EXPECT_EQ(server.tables().tab_registers[11], 0);
}

TEST(CommandLine, ReadsAndWritesAPointOfAMapAsTableOrCsv) {
  LibmodbusServer server;
  {
    auto guard = server.guard();
    server.tables().tab_registers[4] = 2301;
  }
  TempDir dir;
  // The map's columns are name, table, address, format, scale, unit and access. voltage reads
  // holding register 4 with scale 0.1 in V; setpoint is read-write at register 6 with scale 0.5
  // and no unit.
  const std::string map = dir.write("meter.csv",
                                    "name,table,address,format,scale,unit,access\n"
                                    "voltage,holding,4,u16,0.1,V,read\n"
                                    "setpoint,holding,6,u16,0.5,,read-write\n")
                              .string();
  const std::string line = tcp_line(server.port());

  const Finished table = run_program({"read", "--tcp", line, "--map", map, "--point", "voltage"});
  EXPECT_EQ(table.status, 0) << table.output;
  // The table has a header row, then the address, the raw 2301 and the decoded 230.1 followed by
  // the point's unit. \s+ accepts whatever padding the columns use.
  EXPECT_TRUE(std::regex_search(table.output, std::regex(R"(address\s+raw\s+decoded\n4\s+2301\s+230\.1 V\n)")))
      << table.output;

  const Finished csv = run_program({"read", "--tcp", line, "--holding", "4", "--count", "2", "--csv"});
  EXPECT_EQ(csv.status, 0) << csv.output;
  // CSV rows end in CRLF. With no format or scale the decoded column repeats the raw value, and
  // the unset register 5 reads 0.
  EXPECT_EQ(csv.output, "address,raw,decoded\r\n4,2301,2301\r\n5,0,0\r\n");

  // The value 21 goes through the point's scale of 0.5 and is stored raw as 21 / 0.5 = 42.
  const Finished write = run_program({"write", "--tcp", line, "--map", map, "--point", "setpoint", "--values", "21"});
  EXPECT_EQ(write.status, 0) << write.output;
  {
    auto guard = server.guard();
    EXPECT_EQ(server.tables().tab_registers[6], 42);
  }

  struct Refused {
    std::string_view name;
    std::vector<std::string> arguments;
    std::string sentence;
  };
  const Refused refused[] = {
      {"a point not in the map", {"read", "--tcp", line, "--map", map, "--point", "voltag"},
       "'voltag' is not a point of the map " + map + " - did you mean 'voltage'?"},
      {"a read-only point", {"write", "--tcp", line, "--map", map, "--point", "voltage", "--values", "1"},
       "The point 'voltage' is read-only in its map."},
      {"a map that is not there", {"read", "--tcp", line, "--map", map + ".gone", "--point", "voltage"},
       "Could not read the map " + map + ".gone: No such file or directory."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Finished finished = run_program(c.arguments);
    // A refused point or map ends with status 2, and the whole output must be exactly the one
    // sentence.
    EXPECT_EQ(finished.status, 2) << finished.output;
    EXPECT_EQ(finished.output, c.sentence + "\n");
  }
}

TEST(CommandLine, WrongCommandLinesSayTheFixAndSendNothing) {
  // Nothing listens here: a command that tried the line would end with 6, not 2.
  const std::string line = tcp_line(testing::free_port());
  struct Case {
    std::string_view name;
    std::vector<std::string> arguments;
    std::string sentence;
  };
  // In "value out of its format" the default u16 holds at most 65535, so 70000 is refused; only
  // the status and some message are checked, not its wording.
  const Case cases[] = {
      {"mistyped option", {"read", "--tcp", line, "--slvae", "3", "--holding", "0"},
       "'--slvae' is not an option of 'tolvane read' - did you mean '--slave'? See 'tolvane read --help'."},
      {"mistyped option of write", {"write", "--tcp", line, "--holding", "0", "--valeus", "1"},
       "'--valeus' is not an option of 'tolvane write' - did you mean '--values'? See 'tolvane write --help'."},
      {"mistyped option of a line", {"read", "--tpc", line, "--holding", "0"},
       "'--tpc' is not an option of 'tolvane read' - did you mean '--tcp'? See 'tolvane read --help'."},
      {"unknown option", {"read", "--tcp", line, "--holding", "0", "--frobnicate"},
       "'--frobnicate' is not an option of 'tolvane read'. See 'tolvane read --help'."},
      {"no table", {"read", "--tcp", line},
       "Say which registers to read: --holding A, --inputs A, --coils A or --discrete A, or --map FILE --point NAME."},
      {"no line", {"read", "--holding", "0"},
       "Say which line to use: --demo, --tcp HOST[:PORT], --rtu-tcp HOST[:PORT] or --serial PORT."},
      {"two lines", {"read", "--demo", "--tcp", line, "--holding", "0"},
       "Name one line: --demo, --tcp, --rtu-tcp or --serial, not several."},
      {"count not whole values", {"read", "--tcp", line, "--holding", "0", "--format", "f32", "--count", "3"},
       "--count 3 does not hold whole f32 values (2 registers each)."},
      {"unknown format", {"read", "--tcp", line, "--holding", "0", "--format", "float"},
       "'float' is not a format: use one of u16, s16, hex, bin, ascii, u32, s32, f32, u64, s64, f64."},
      {"too many registers", {"read", "--tcp", line, "--holding", "0", "--count", "126"},
       "The quantity must be between 1 and 125 in one request."},
      {"value out of its format", {"write", "--tcp", line, "--holding", "0", "--values", "70000"}, ""},
      {"not a number", {"write", "--tcp", line, "--holding", "0", "--values", "abc"}, "'abc' is not a number."},
      {"no plan", {"run", "--tcp", line}, "Name the plan to run: tolvane run PLAN. See 'tolvane run --help'."},
      {"a variable without its value", {"run", "plan.yaml", "--var", "slave"},
       "--var takes name=value, such as --var slave=3, not 'slave'."},
      // The program's own words: the sentence, then the program's usage.
      {"mistyped sub-command", {"raed", "--tcp", line, "--holding", "0"},
       "'raed' is not a command or an option of 'tolvane' - did you mean 'read'? See 'tolvane --help'.\n\n"},
      {"mistyped option of the program", {"--brwoser"},
       "'--brwoser' is not a command or an option of 'tolvane' - did you mean '--browser'? See 'tolvane --help'.\n\n"},
      {"unknown word", {"xyzzy"}, "'xyzzy' is not a command or an option of 'tolvane'. See 'tolvane --help'.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished finished = run_program(c.arguments);
    EXPECT_EQ(finished.status, 2) << finished.output;
    // A sentence ending in a blank line is a program-level error, which is followed by the usage
    // text. Only its start is compared, plus the presence of "Usage:".
    if (c.sentence.ends_with("\n\n")) {
      EXPECT_TRUE(finished.output.starts_with(c.sentence)) << finished.output;
      EXPECT_NE(finished.output.find("Usage:"), std::string::npos) << finished.output;
    } else if (!c.sentence.empty()) {
      EXPECT_EQ(finished.output, c.sentence + "\n");
    } else {
      // An empty expected sentence leaves the wording open, but something must still be printed.
      EXPECT_FALSE(finished.output.empty());
    }
  }
}

TEST(CommandLine, PollingRepeatsUntilCtrlCAndEndsWithTheLastTransactionsStatus) {
  LibmodbusServer server;
  LoopbackPeer silent(never_answer);
  struct Case {
    std::string_view name;
    int port;
    std::string needle;  // printed by the second transaction
    int status;
  };
  const Case cases[] = {
      {"good replies", server.port(), R"("ok":true)", 0},
      {"no replies", silent.port(), R"("ok":false)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The short --timeout and --poll keep transactions coming quickly, so that two of them are
    // seen well within the wait.
    Subprocess program(
        {TOLVANE_EXE, "read", "--tcp", tcp_line(c.port), "--holding", "0", "--timeout", "100", "--poll", "20", "--json"});
    // Two transactions seen: it repeats.
    ASSERT_TRUE(program.wait_for_output(c.needle, EXIT_WAIT)) << program.output();
    // The position of the first match, so that the search below can only find a later transaction.
    const std::size_t first = program.output().find(c.needle);
    bool twice = false;
    // Up to 600 waits of 100 ms, about a minute, for the needle to appear a second time.
    for (int i = 0; i < 600 && !twice; ++i) {
      program.wait_for_output("\n{", 100ms);
      twice = program.output().find(c.needle, first + 1) != std::string::npos;
    }
    ASSERT_TRUE(twice) << program.output();

    // The window's libraries are not in a process that shows no window.
    std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
    // Reads the live process's whole memory map. libc must be there, which also shows the file was
    // read at all.
    const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
    EXPECT_NE(mapped.find("libc.so"), std::string::npos);
    EXPECT_EQ(mapped.find("libgtk"), std::string::npos);
    EXPECT_EQ(mapped.find("libwebkit"), std::string::npos);
    EXPECT_EQ(mapped.find("libtolvane_window"), std::string::npos);

    // SIGINT stands in for Ctrl-C. The exit status must be the last transaction's: 0 after good
    // replies, 3 after no reply.
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait_for_exit(EXIT_WAIT), std::optional<int>(c.status)) << program.output();
  }
}

// The plans of the run tests: the example plan on the demo line, and its variants.
constexpr const char* PASSING_PLAN = R"(name: energy meter acceptance
line: {mode: demo}
steps:
  - name: L1 voltage in range
    read: {slave: 1, table: inputs, address: 0, format: f32}
    expect: {between: [207, 253], maxMs: 2000}
  - name: setpoint accepted
    write: {slave: 2, table: holding, address: 1, values: [700]}
  - name: controller follows
    until: {read: {slave: 2, table: holding, address: 1}, expect: {equals: 700}, within: 5s, every: 200ms}
  - name: no such register
    read: {slave: 1, table: inputs, address: 100}
    expect: {exception: 2}
)";

// The same reading passes the range 207 to 253 in PASSING_PLAN, so the range 1000 to 2000 makes
// this one step fail.
constexpr const char* FAILING_PLAN = R"(name: voltage too high
line: {mode: demo}
steps:
  - name: L1 voltage above 1000
    read: {slave: 1, table: inputs, address: 0, format: f32}
    expect: {between: [1000, 2000]}
)";

constexpr const char* FAULTY_PLAN = R"(name: faulty
line: {mode: demo}
steps:
  - name: a typo
    read: {slave: 1, table: inputs, address: 0}
    expext: {equals: 1}
)";

// Exit status 0 means pass, 1 a failed expectation, 2 a faulty plan and 6 a line that cannot be
// opened. Each case checks the printed progress and summary lines, and the JUnit file when one is
// due.
TEST(CommandLine, RunSaysPassOrFailWithItsExitStatusAndWritesTheJUnitFile) {
  TempDir dir;
  const int closed_port = testing::free_port();
  struct Case {
    std::string_view name;
    const char* plan;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> printed;
    std::string junit;  // in the JUnit file, "" when none is written
  };
  const Case cases[] = {
      {"every expectation holds", PASSING_PLAN, {}, 0,
       {"[1/4] L1 voltage in range", "[4/4] no such register", "PASS energy meter acceptance"},
       R"(failures="0")"},
      {"one fails", FAILING_PLAN, {}, 1, {"[1/1] L1 voltage above 1000", "FAIL voltage too high"}, R"(failures="1")"},
      {"faulty plan", FAULTY_PLAN, {}, 2, {"plan.yaml:6:5: 'expext' is not a key of a read step - did you mean 'expect'?"},
       ""},
      {"line cannot be opened", PASSING_PLAN, {"--tcp", tcp_line(closed_port)}, 6, {"Could not open the line"},
       "Could not open the line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same plan.yaml. The faulty case's message is matched as a substring,
    // so the directory in front of it does not matter.
    const std::string plan = dir.write("plan.yaml", c.plan).string();
    // Each case has its own JUnit file, named after it, so a file left by an earlier case cannot
    // satisfy a later check.
    const std::string junit = (dir.path() / (std::string(c.name) + ".xml")).string();
    std::vector<std::string> arguments{"run", plan, "--junit", junit};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Finished finished = run_program(arguments);
    EXPECT_EQ(finished.status, c.status) << finished.output;
    for (const std::string& text : c.printed) {
      EXPECT_NE(finished.output.find(text), std::string::npos) << text << "\n" << finished.output;
    }
    std::ifstream in(junit);
    const std::string xml{std::istreambuf_iterator<char>(in), {}};
    if (c.junit.empty()) {
      // When no file was written the stream fails to open and xml stays empty, which is exactly
      // what this case requires.
      EXPECT_TRUE(xml.empty()) << xml;
    } else {
      EXPECT_NE(xml.find("<testsuite "), std::string::npos) << xml;
      EXPECT_NE(xml.find(c.junit), std::string::npos) << xml;
    }
  }
}

// The plans shipped in examples/, run as the README says. The failing one fails each of its
// steps but the first, each for its own reason.
TEST(CommandLine, RunsTheShippedDemoPlansAsTheirCommentsSay) {
  TempDir dir;
  const std::string examples = std::string(TOLVANE_SOURCE_DIR) + "/examples/";
  struct Case {
    std::string_view name;
    std::string plan;
    int status;
    std::string summary;
    std::string junit;
  };
  // The failing plan has 12 steps and 11 of them fail, so its JUnit file is checked for tests="12"
  // rather than a failure count.
  const Case cases[] = {
      {"passes", "demo-acceptance.yaml", 0, "PASS demo acceptance: 11 of 11 steps passed", R"(failures="0")"},
      {"fails", "demo-failures.yaml", 1, "FAIL demo failures: 11 of 12 steps failed", R"(tests="12")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string junit = (dir.path() / (std::string(c.name) + ".xml")).string();
    const Finished finished = run_program({"run", examples + c.plan, "--junit", junit});
    EXPECT_EQ(finished.status, c.status) << finished.output;
    EXPECT_NE(finished.output.find(c.summary), std::string::npos) << finished.output;
    std::ifstream in(junit);
    const std::string xml{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(xml.find(c.junit), std::string::npos) << xml;
  }
}

// A plan of simulator steps alone needs no line: it tests the master that talks to its
// simulator, here libmodbus's client, and passes once that master has read and written.
TEST(CommandLine, RunsAMasterTestPlanWithoutALineAgainstLibmodbusAsTheMaster) {
  // A free port for the plan's simulator, handed to the plan through --var port=.
  const int port = testing::free_port();
  Subprocess program({TOLVANE_EXE, "run", std::string(TOLVANE_SOURCE_DIR) + "/examples/simulator-master-test.yaml",
                      "--var", "port=" + std::to_string(port)});
  // The master connects only once the plan prints its second step; connecting earlier could be
  // refused.
  ASSERT_TRUE(program.wait_for_output("[2/5]", EXIT_WAIT)) << program.output();
  modbus_t* master = modbus_new_tcp("127.0.0.1", port);
  ASSERT_NE(master, nullptr);
  modbus_set_slave(master, 1);
  ASSERT_EQ(modbus_connect(master), 0) << program.output();
  // As a master does, it polls: the plan's expectations count only what comes after each step
  // has begun, so a single read could fall before the step that waits for it.
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + EXIT_WAIT;
  while (!status && std::chrono::steady_clock::now() < until) {
    std::uint16_t values[10] = {};
    // The values are checked only when all 10 registers came back: the first must hold 10 and the
    // last 19.
    if (modbus_read_registers(master, 0, 10, values) == 10) {
      EXPECT_EQ(values[0], 10);
      EXPECT_EQ(values[9], 19);
    }
    // The write's result is not checked, because it is repeated every round until the plan ends.
    modbus_write_register(master, 10, 1234);
    // Each round waits 50 ms for the plan to end, then reads and writes again if it has not.
    status = program.wait_for_exit(50ms);  // the master's polling period
  }
  modbus_close(master);
  modbus_free(master);
  // status stays empty when EXIT_WAIT passes first, which fails this check with the program's
  // output.
  EXPECT_EQ(status, std::optional<int>(0)) << program.output();
  EXPECT_NE(program.output().find("PASS master under test: 5 of 5 steps passed"), std::string::npos) << program.output();
}

TEST(CommandLine, HelpLoadsNoWindowLibraries) {
  const Finished help = run_program({"--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  // The help text must name each of the three sub-commands.
  for (const char* command : {"read", "write", "run"}) EXPECT_NE(help.output.find(command), std::string::npos);
  // The program's own dependencies, as the dynamic loader lists them without running it.
  Subprocess listed({"/bin/sh", "-c", std::string("LD_TRACE_LOADED_OBJECTS=1 ") + TOLVANE_EXE});
  // With LD_TRACE_LOADED_OBJECTS set, the loader lists the libraries and exits 0 without running
  // the program's own code.
  ASSERT_EQ(listed.wait_for_exit(EXIT_WAIT), std::optional<int>(0)) << listed.output();
  EXPECT_NE(listed.output().find("libc.so"), std::string::npos) << listed.output();
  EXPECT_EQ(listed.output().find("libgtk"), std::string::npos) << listed.output();
  EXPECT_EQ(listed.output().find("libwebkit"), std::string::npos) << listed.output();
}

}  // namespace
}  // namespace tolvane
