// The three searches on a session of their own: the demo line, scripted Modbus TCP devices,
// an engine simulator device behind a real TCP server, and libmodbus as an independent RTU
// slave on a socat pseudo-terminal.

#include "scanner.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "device/device.hpp"
#include "protocol/errors.hpp"
#include "protocol/framing.hpp"
#include "server/tcp_server.hpp"
#include "session.hpp"
#include "support/eventually.hpp"
#include "support/libmodbus_server.hpp"
#include "support/line_peers.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LoopbackPeer;
using testing::PtyPair;

// The job once it has ended; fails the test when it runs past `limit`.
Json finished(Scanner& scanner, std::chrono::seconds limit = 60s) {
  // Polls the job every 20 ms until it stops running, and returns it while it still holds its
  // results. A null status, meaning nothing was started or it was cleared, keeps the loop waiting
  // rather than counting as ended.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json job = scanner.status();
    if (!job.is_null() && !job["running"].get<bool>()) return job;
    std::this_thread::sleep_for(20ms);
  }
  // On time-out the test is marked failed. The job is then stopped and joined so no search thread
  // outlives the test, and the final status is returned for the remaining checks.
  ADD_FAILURE() << "the search did not end within " << limit.count() << " s";
  scanner.stop();
  scanner.join();
  return scanner.status();
}

// Waits until `condition` holds for the running job.
bool wait_for_job(Scanner& scanner, const std::function<bool(const Json&)>& condition, std::chrono::seconds limit = 30s) {
  // Checks `condition` against the current status every 5 ms until it holds or `limit` passes.
  // Callers use it only after a successful start, so the status they test is the running job.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition(scanner.status())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Matches whole log lines exactly, not substrings, across the full session log.
bool logged(Session& session, const std::string& text) {
  for (const auto& entry : session.log().all()) {
    if (entry.text == text) return true;
  }
  return false;
}

// A Modbus TCP device on loopback whose replies come from `answer` (PDU in, PDU out; an
// empty reply is no reply), after `delay`.
std::unique_ptr<LoopbackPeer> scripted_device(std::function<Bytes(const Bytes& pdu)> answer) {
  // The peer serves one connection. It handles requests one after another and replies in order
  // with the same transaction header.
  return std::make_unique<LoopbackPeer>([answer](int fd) {
    for (;;) {
      // A short header means the client closed the connection or sent nothing for 10 s, which ends
      // the peer's loop.
      Bytes header = testing::receive_exactly(fd, MBAP_HEADER_SIZE, 10s);
      if (header.size() < MBAP_HEADER_SIZE) return;
      // The MBAP length field at offset 4 counts the unit identifier plus the PDU, so the PDU is
      // one byte shorter. For example, a read request with length 6 carries a 5-byte PDU.
      const Bytes pdu = testing::receive_exactly(fd, static_cast<std::size_t>(be16(header, 4) - 1), 1s);
      const Bytes reply = answer(pdu);
      // Sending nothing makes the client wait out its own time-out, which is how a silent unit is
      // scripted.
      if (reply.empty()) continue;
      // Bytes 0-3 are the transaction and protocol identifiers, copied so the client pairs the
      // reply with its request. The length is then recomputed for the new PDU, and the unit
      // identifier from byte 6 is echoed.
      Bytes frame(header.begin(), header.begin() + 4);
      put_be16(frame, static_cast<int>(reply.size() + 1));
      frame.push_back(header[6]);
      frame.insert(frame.end(), reply.begin(), reply.end());
      testing::send_all(fd, frame);
    }
  });
}

// A 500 ms reply time-out on loopback, used unless a search passes its own `timeoutMs`.
Json connect_tcp(int port) { return {{"mode", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", port}, {"timeoutMs", 500}}; }

TEST(Scanner, StartRefusesInOrder) {
  auto device = scripted_device([](const Bytes&) { return Bytes(); });  // made first, so it goes last
  Session session;
  Scanner& scanner = session.scanner();
  struct Case {
    std::string_view name;
    std::string kind;
    std::string message;
  };
  const Case disconnected[] = {
      {"devices", "devices", "Connect first."},
      {"unknown kind, still not connected", "walk", "Connect first."},
  };
  // While disconnected, even an unknown kind gets "Connect first.", so the connection check comes
  // before the kind is looked at.
  for (const auto& c : disconnected) {
    try {
      scanner.start(c.kind, Json::object());
      ADD_FAILURE() << c.name;
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  session.connect(connect_tcp(device->port()));
  const Case connected[] = {
      {"settings on a TCP line", "settings", "Finding the baud rate and parity only applies to a serial port."},
      {"unknown kind", "walk", "Unknown search 'walk'."},
  };
  // Once connected, the kind is checked: a settings search is refused on TCP, and an unknown kind
  // is named in the message.
  for (const auto& c : connected) {
    try {
      scanner.start(c.kind, Json::object());
      ADD_FAILURE() << c.name;
    } catch (const BadInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // None of the refused starts left a job behind.
  EXPECT_TRUE(scanner.status().is_null()) << "nothing was started";

  // The device never answers, so each of the five probes (slaves 1 to 5) waits out its 100 ms, and
  // the job is still running for the checks below.
  const Json started = scanner.start("devices", {{"kind", "devices"}, {"first", 1}, {"last", 5}, {"timeoutMs", 100}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : started.items()) keys.push_back(key);
  // The expected order is not alphabetical, so this relies on the job's Json keeping its members
  // in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "params", "done", "total", "current", "found", "error", "running",
                                            "stopped", "started", "finished"}));
  EXPECT_TRUE(started["finished"].is_null());
  EXPECT_EQ(started["params"]["kind"], "devices");
  try {
    scanner.start("registers", Json::object());
    ADD_FAILURE() << "a second search started";
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "A search is already running - stop it first.");
  }
  // Clearing a running job is ignored; only an ended job can be forgotten.
  scanner.clear();
  EXPECT_FALSE(scanner.status().is_null()) << "a running search is not forgotten";
  const Json job = finished(scanner);
  // done is 5: one probe for each slave ID from 1 to 5, none of them answered.
  EXPECT_EQ(job["done"], 5);
  EXPECT_TRUE(job["found"].empty());
  EXPECT_TRUE(logged(session, "Search finished: 0 devices found"));
  scanner.clear();
  EXPECT_TRUE(scanner.status().is_null());
  // A registers search on the same silent device, only to show a new start is accepted; its
  // outcome is not checked.
  EXPECT_NO_THROW(scanner.start("registers", {{"timeoutMs", 20}, {"step", 1}})) << "a new search after the last one ended";
  finished(scanner);
}

TEST(Scanner, DevicesOnTheDemoLine) {
  Session session;
  session.connect({{"mode", "demo"}});
  Scanner& scanner = session.scanner();
  // On the demo line slaves 1 to 6 answer, and 7 to 9 stay silent.
  scanner.start("devices", {{"first", 1}, {"last", 9}});
  const Json job = finished(scanner);
  EXPECT_EQ(job["error"], "");
  EXPECT_FALSE(job["stopped"].get<bool>());
  EXPECT_EQ(job["done"], 9);
  EXPECT_EQ(job["total"], 9);
  EXPECT_EQ(job["current"], "");
  EXPECT_FALSE(job["finished"].is_null());
  // Found entries are in slave order, so index `slave - 1` holds that slave.
  ASSERT_EQ(job["found"].size(), 6U) << job["found"].dump();
  for (int slave = 1; slave <= 6; ++slave) {
    const Json& device = job["found"][static_cast<std::size_t>(slave - 1)];
    EXPECT_EQ(device["slave"], slave);
    EXPECT_TRUE(device["ms"].is_number()) << slave;
    ASSERT_TRUE(device.contains("identity")) << slave;
    EXPECT_FALSE(device["identity"].value("Vendor name", "").empty()) << device.dump();
    EXPECT_FALSE(device["identity"].value("Server ID", "").empty()) << device.dump();
  }
  // Slave 1 answers the default read at address 0 with data.
  const Json& energy = job["found"][0];
  EXPECT_TRUE(energy["ok"].get<bool>());
  EXPECT_EQ(energy["kind"], "data");
  EXPECT_TRUE(energy["detail"].get<std::string>().starts_with("Answered: ")) << energy["detail"];
  // The mapped instruments answer only their makers' register lists: address 0 is refused.
  const Json& power = job["found"][3];
  EXPECT_FALSE(power["ok"].get<bool>());
  EXPECT_EQ(power["kind"], "exception");
  EXPECT_EQ(power["detail"],
            "Answered with exception 02: illegal data address - it is there, but not at that address or function.");
  EXPECT_TRUE(logged(session, "Looking for devices: slave IDs 1 to 9, function 03, address 0"));
  EXPECT_TRUE(logged(session, "Found slave 4: " + power["detail"].get<std::string>()));
  EXPECT_TRUE(logged(session, "Search finished: 6 devices found"));
  // A slave that does not answer adds no warning or error to the log; every entry here is "info".
  for (const auto& entry : session.log().all()) {
    EXPECT_TRUE(entry.kind == "info") << "probes are quiet: " << entry.kind << " " << entry.text;
  }
}

TEST(Scanner, ADeviceThatRefusesEverythingIsStillFound) {
  // Every request gets exception 02: the function code with its high bit set, followed by the
  // exception code.
  auto device = scripted_device([](const Bytes& pdu) { return Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), 0x02}; });
  Session session;
  session.connect(connect_tcp(device->port()));
  // last below first is raised to first, so only slave 10 is probed.
  session.scanner().start("devices", {{"first", 10}, {"last", 5}, {"timeoutMs", 5}});
  const Json job = finished(session.scanner());
  EXPECT_EQ(job["total"], 1) << "last is raised to first";
  ASSERT_EQ(job["found"].size(), 1U);
  // ms is copied from the result because the timing varies. The empty identity object shows
  // identification was tried and refused, unlike a garbled answer, which gets no identity member
  // at all.
  EXPECT_EQ(job["found"][0], Json({{"slave", 10},
                                   {"ok", false},
                                   {"kind", "exception"},
                                   {"ms", job["found"][0]["ms"]},
                                   {"detail", "Answered with exception 02: illegal data address - it is there, but "
                                              "not at that address or function."},
                                   {"identity", Json::object()}}));
}

TEST(Scanner, AGarbledAnswerIsFoundWithoutIdentity) {
  // A unit that answers with a reply of the wrong length: something is there.
  auto device = scripted_device([](const Bytes&) { return Bytes{0x03, 0x05, 0x00, 0x01, 0x00, 0x02}; });
  Session session;
  session.connect(connect_tcp(device->port()));
  session.scanner().start("devices", {{"first", 3}, {"last", 3}});
  const Json job = finished(session.scanner());
  ASSERT_EQ(job["found"].size(), 1U);
  EXPECT_EQ(job["found"][0]["kind"], "frame");
  EXPECT_EQ(job["found"][0]["detail"],
            "Something answered, but garbled - the baud rate or parity may be wrong, or two devices share this ID.");
  EXPECT_FALSE(job["found"][0].contains("identity"));
}

// Nothing answers on the far end of the pseudo-terminal, so each probe waits 20 ms. After three
// probes the line is pulled away underneath the search.
TEST(Scanner, APulledLineFailsTheSearchWithItsMessage) {
  PtyPair pair;
  Session session;
  session.connect({{"mode", "serial"}, {"port", pair.a()}});
  Scanner& scanner = session.scanner();
  scanner.start("devices", {{"timeoutMs", 20}});
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 3; }));
  pair.stop();
  const Json job = finished(scanner);
  EXPECT_FALSE(job["stopped"].get<bool>());
  const std::string error = job["error"];
  EXPECT_FALSE(error.empty());
  // Fewer than 247 probes ran, so the search ended on the error rather than after every slave ID.
  EXPECT_LT(job["done"].get<int>(), 247);
  EXPECT_TRUE(logged(session, "Search failed: " + error)) << error;
}

TEST(Scanner, StopEndsTheSearchWithWhatItFound) {
  Session session;
  session.connect({{"mode", "demo"}});
  Scanner& scanner = session.scanner();
  // Identification is off, so only the single probe read is made for each slave.
  scanner.start("devices", {{"identify", false}});
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["found"].size() >= 2; }));
  scanner.stop();
  const Json job = finished(scanner);
  EXPECT_TRUE(job["stopped"].get<bool>());
  EXPECT_EQ(job["error"], "");
  EXPECT_GE(job["found"].size(), 2U);
  // Stopped before the last slave ID.
  EXPECT_LT(job["done"].get<int>(), 247);
  EXPECT_TRUE(logged(session, "Search stopped"));
}

TEST(Scanner, PollingPausesForASearchAndResumes) {
  Session session;
  session.connect({{"mode", "demo"}});
  session.poller().set_blocks({Block{"b", 1, 4, 0, 2, 0.05, true}});
  session.poller().start();
  // The poll counter of block "b" as the poller's snapshot reports it.
  const auto polls = [&] { return session.poller().snapshot()["b"]["polls"].get<int>(); };
  Scanner& scanner = session.scanner();
  // Nobody answers from 7 on: every probe waits out its 100 ms, for several seconds in all.
  scanner.start("devices", {{"first", 7}, {"last", 60}, {"timeoutMs", 100}});
  // A poll under way when the search began has been counted once two probes have had the line.
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 2; }));
  // Taken after two probes have used the line, so a poll that was under way at the start has
  // already been counted.
  const int paused_at = polls();
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 5; }));
  // Between the second and fifth probe, three probes of 100 ms each give about 300 ms. A 50 ms
  // block would have been polled about six times in that span if it were not paused.
  EXPECT_EQ(polls(), paused_at) << "paused while the search runs: a 50 ms block would have been read";
  EXPECT_TRUE(session.poller().running()) << "paused, not switched off";
  scanner.stop();
  finished(scanner);
  // Once the search has ended, polling resumes on its own, without a new start.
  EXPECT_TRUE(eventually([&] { return polls() > paused_at; })) << "and reading again after it";
}

TEST(Scanner, SettingsOnTheDemoLineFindTheInstrumentsAndRestoreTheLine) {
  Session session;
  // The line starts at 19200 8E1, where the demo instruments do not answer, and the search has to
  // find 9600 8N1.
  session.connect({{"mode", "demo"}, {"baud", 19200}, {"parity", "E"}, {"timeoutMs", 700}});
  Scanner& scanner = session.scanner();
  scanner.start("settings", Json::object());
  Json job = finished(scanner);
  EXPECT_EQ(job["error"], "");
  ASSERT_EQ(job["found"].size(), 1U);
  EXPECT_EQ(job["found"][0], Json({{"baud", 9600},
                                   {"parity", "N"},
                                   {"stopBits", 1.0},
                                   {"slave", 1},
                                   {"ms", job["found"][0]["ms"]},
                                   {"detail", "Answered"}}));
  // Without keepGoing, the search ends at the first combination where a slave answers.
  EXPECT_EQ(job["done"], 1) << "the first combination answered and the search ended";
  EXPECT_EQ(job["total"], 24);
  // Afterwards the line is back on the settings it had before the search, including its time-out.
  const Json settings = session.connection()["settings"];
  EXPECT_EQ(settings["baud"], 19200) << "the line is back as it was";
  EXPECT_EQ(settings["parity"], "E");
  EXPECT_EQ(settings["timeoutMs"], 700);
  EXPECT_EQ(session.connection()["status"], "connected");
  EXPECT_TRUE(logged(session, "Trying 24 setting combinations on slave IDs 1 to 1"));
  EXPECT_TRUE(logged(session, "Slave 1 answers at 9600 8N1"));

  // Every combination with keepGoing, and only 9600 8N1 answers on the demo line.
  scanner.start("settings", {{"bauds", {4800, 9600}}, {"parities", {"N", "E"}}, {"stopBits", {1, 2}}, {"first", 2},
                             {"last", 3}, {"keepGoing", true}});
  job = finished(scanner);
  ASSERT_EQ(job["found"].size(), 1U);
  EXPECT_EQ(job["found"][0]["slave"], 2);
  EXPECT_EQ(job["total"], 16);
  EXPECT_EQ(job["done"], 15) << "all but slave 3 at the combination where slave 2 answered";
  EXPECT_EQ(session.connection()["settings"]["baud"], 19200);

  try {
    scanner.start("settings", {{"bauds", {9600, "fast"}}});
    ADD_FAILURE() << "a baud rate in words was taken";
  } catch (const BadInput& e) {
    EXPECT_STREQ(e.what(), "The bauds to try must be numbers.");
  }
  // The previous job (total 16) is still the one shown, so the bad list was refused before any new
  // job replaced it.
  EXPECT_EQ(scanner.status()["total"], 16) << "refused before a search was started or the line touched";

  // Ended halfway, by a stop or by a setting the line refuses, the search puts the line back
  // all the same, and the instruments answer on it again.
  session.connect({{"mode", "demo"}, {"timeoutMs", 700}});  // 9600 8N1, where they answer
  struct Case {
    std::string_view name;
    Json params;
    bool stop;
    std::string error;
  };
  const Case halfway[] = {
      // Slave 200 is nobody: 24 combinations of 300 ms each, stopped during the first.
      {"stopped", {{"first", 200}, {"timeoutMs", 300}}, true, ""},
      // Three parities at 19200, then a baud rate the session refuses.
      {"failed", {{"bauds", {19200, 1}}, {"first", 200}, {"timeoutMs", 20}}, false, "baud must be between 50 and 4000000."},
  };
  // Each case must leave the line on 9600 8N1 with the instruments answering. That holds whether
  // the search ended by a stop or by a setting the session refused.
  for (const auto& c : halfway) {
    SCOPED_TRACE(c.name);
    scanner.start("settings", c.params);
    if (c.stop) {
      // At least one probe has run, so the line has been moved off its own settings before the
      // stop.
      ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 1; }));
      scanner.stop();
    }
    job = finished(scanner);
    EXPECT_EQ(job["stopped"], c.stop);
    EXPECT_EQ(job["error"], c.error);
    EXPECT_GE(job["done"].get<int>(), 1) << "the line was on other settings";
    const Json connection = session.connection();
    EXPECT_EQ(connection["status"], "connected");
    EXPECT_EQ(connection["settings"]["baud"], 9600);
    EXPECT_EQ(connection["settings"]["parity"], "N");
    EXPECT_EQ(connection["label"], "Demo devices \u00b7 9600 8N1");
    // A real read over the restored line proves it works, not just that its settings read back
    // correctly.
    const Result read = session.require()->execute(read_request(1, 4, 0, 2));
    EXPECT_TRUE(read.ok) << "the line as before the search: " << read.error;
  }
}

TEST(Scanner, AConnectDuringASettingsSearchWins) {
  Session session;
  session.connect({{"mode", "demo"}});
  Scanner& scanner = session.scanner();
  // Slave 200 is nobody: every combination waits out its time-out.
  scanner.start("settings", {{"first", 200}, {"timeoutMs", 300}});
  // Two combinations have been tried, so the line is on search settings when the user connects.
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 2; }));
  // A user connect during a settings search stops the search. The search then leaves the user's
  // new line alone instead of restoring the settings it started from.
  session.connect({{"mode", "demo"}, {"baud", 4800}});
  const Json job = finished(scanner);
  EXPECT_TRUE(job["stopped"].get<bool>());
  EXPECT_EQ(session.connection()["settings"]["baud"], 4800) << "the search did not put its own settings back";
  EXPECT_EQ(session.connection()["status"], "connected");

  scanner.start("settings", {{"first", 200}, {"timeoutMs", 300}});
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 2; }));
  // A disconnect likewise stops the search, and the search does not reopen the line.
  session.disconnect();
  finished(scanner);
  EXPECT_EQ(session.connection()["status"], "closed") << "nor reopened a line the user closed";
}

TEST(Scanner, SettingsOnASerialLineReopenTheRealPort) {
  // A pseudo-terminal ignores rate and parity, so every combination reaches the libmodbus
  // slave: the search must step through all of them and put the port back afterwards.
  PtyPair pair;
  // libmodbus serves slave ID 7 on the other end of the pseudo-terminal pair.
  testing::LibmodbusServer slave(pair.b(), 7);
  Session session;
  session.connect({{"mode", "serial"}, {"port", pair.a()}, {"baud", 38400}, {"parity", "O"}});
  Scanner& scanner = session.scanner();
  scanner.start("settings", {{"bauds", {9600, 19200}}, {"parities", {"N", "E"}}, {"first", 7}, {"last", 7},
                             {"keepGoing", true}, {"timeoutMs", 200}});
  const Json job = finished(scanner);
  EXPECT_EQ(job["error"], "");
  ASSERT_EQ(job["found"].size(), 4U) << job.dump();
  // Combinations are tried with the baud rate in the outer loop and the parity inside it.
  const std::pair<int, std::string> expected[] = {{9600, "N"}, {9600, "E"}, {19200, "N"}, {19200, "E"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(job["found"][i]["baud"], expected[i].first);
    EXPECT_EQ(job["found"][i]["parity"], expected[i].second);
    EXPECT_EQ(job["found"][i]["slave"], 7);
  }
  EXPECT_EQ(job["done"], 4) << "one probe per combination";
  const Json connection = session.connection();
  EXPECT_EQ(connection["status"], "connected");
  EXPECT_EQ(connection["settings"]["baud"], 38400);
  EXPECT_EQ(connection["settings"]["parity"], "O");
  // The label is rebuilt from the restored settings: the port path, then the baud rate and the
  // data, parity and stop-bit code.
  EXPECT_EQ(connection["label"], pair.a() + " \u00b7 38400 8O1");
  const Result after = session.require()->execute(read_request(7, 3, 0, 1));
  EXPECT_TRUE(after.ok) << "the restored port works: " << after.error;
}

// A device with 25 holding registers, 0 to 24; beyond them it answers exception 02.
struct SmallDevice {
  // The register values 1000 to 1024 let a mapped run be checked against run().
  SmallDevice() {
    DeviceOptions options;
    options.holding = 25;
    auto device = std::make_shared<Device>(1, "Small", options);
    for (std::size_t i = 0; i < 25; ++i) device->holding[i] = static_cast<std::uint16_t>(1000 + i);
    // The server exposes this single device, as slave 1, over a real TCP listener.
    server = std::make_unique<TcpServer>(std::make_shared<Bus>(std::vector<std::shared_ptr<Device>>{device}));
  }
  std::unique_ptr<TcpServer> server;
};

// The run of `first` to `last` as a registers search reports it, each value 1000 + address.
Json run(int first, int last) {
  // Builds the inclusive run from first to last. For example, run(0, 2) gives start 0, end 2 and
  // values 1000, 1001, 1002.
  Json values = Json::array();
  for (int at = first; at <= last; ++at) values.push_back(1000 + at);
  return {{"start", first}, {"end", last}, {"values", values}};
}

// A Modbus TCP device whose holding registers at `readable` hold 1000 + their address; a read
// that reaches any other address answers exception 02.
std::unique_ptr<LoopbackPeer> sparse_device(std::set<int> readable) {
  // A read is answered all or nothing. A read of 10 at address 10, with only 0 to 9 readable, gets
  // exception 02, even when some of its addresses are readable.
  return scripted_device([readable](const Bytes& pdu) {
    const int first = be16(pdu, 1);
    const int count = be16(pdu, 3);
    // The reply is always in function 03 form, whatever function the request used, with a byte
    // count of two per register.
    Bytes reply{0x03, static_cast<std::uint8_t>(2 * count)};
    for (int at = first; at < first + count; ++at) {
      if (!readable.contains(at)) return Bytes{0x83, 0x02};
      put_be16(reply, 1000 + at);
    }
    return reply;
  });
}

// Expands inclusive pairs into one set. For example, {0, 2} and {5, 5} give 0, 1, 2 and 5.
std::set<int> addresses(std::initializer_list<std::pair<int, int>> ranges) {
  std::set<int> all;
  for (const auto& [first, last] : ranges) {
    for (int at = first; at <= last; ++at) all.insert(at);
  }
  return all;
}

TEST(Scanner, RegistersAreMappedThroughSingleReads) {
  SmallDevice device;
  Session session;
  session.connect(connect_tcp(device.server->port()));
  // Blocks of 10 are tried first. The block 20 to 29 is refused because 25 to 29 are missing, so
  // its addresses are read singly and the run ends at 24.
  session.scanner().start("registers", {{"start", 0}, {"end", 99}, {"step", 10}});
  const Json job = finished(session.scanner());
  EXPECT_EQ(job["error"], "");
  ASSERT_EQ(job["found"].size(), 1U);
  EXPECT_EQ(job["found"][0], run(0, 24));
  // done counts addresses, not reads: all 100 from 0 to 99, whether they were covered by a block
  // or read singly.
  EXPECT_EQ(job["done"], 100);
  EXPECT_TRUE(logged(session, "Mapping slave 1, function 03, addresses 0 to 99"));
  EXPECT_TRUE(logged(session, "Mapping finished: 25 readable addresses"));
  session.disconnect();

  struct Case {
    std::string_view name;
    std::set<int> readable;
    Json params;
    Json runs;
  };
  // Runs separated by refused stretches come back as separate entries, in address order.
  const Case cases[] = {
      {"a run at every stretch without gaps", addresses({{0, 9}, {20, 29}, {40, 40}}),
       {{"start", 0}, {"end", 49}, {"step", 10}}, {run(0, 9), run(20, 29), run(40, 40)}},
      {"a step beyond the read limit is read at the limit", addresses({{0, 199}}),
       {{"start", 0}, {"end", 199}, {"step", 200}}, {run(0, 199)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sparse = sparse_device(c.readable);
    session.connect(connect_tcp(sparse->port()));
    session.scanner().start("registers", c.params);
    const Json mapped = finished(session.scanner());
    EXPECT_EQ(mapped["error"], "");
    EXPECT_EQ(mapped["found"], c.runs);
    // start defaults to 0 here, so the address count is end + 1.
    EXPECT_EQ(mapped["done"], c.params["end"].get<int>() + 1);
    session.disconnect();
  }
}

TEST(Scanner, RegisterSearchFailures) {
  struct Case {
    std::string_view name;
    std::function<Bytes(const Bytes&)> device;
    Json params;
    std::string error;
    int done;
  };
  const std::string silent = "Slave 1 is not answering - check it is there with Find devices first.";
  // By the expected counts, a silent slave fails the search after two single addresses, or after
  // one block of 10. Exception 01 fails it before any address is counted.
  const Case cases[] = {
      {"silent, one address at a time", [](const Bytes&) { return Bytes(); }, {{"step", 1}, {"timeoutMs", 20}}, silent,
       2},
      {"silent, in blocks", [](const Bytes&) { return Bytes(); }, {{"step", 10}, {"timeoutMs", 20}}, silent, 10},
      {"no such function", [](const Bytes& pdu) { return Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), 0x01}; },
       {{"function", 4}}, "Slave 1 does not support function 04 at all (exception 01).", 0},
  };
  for (const auto& c : cases) {
    auto device = scripted_device(c.device);
    Session session;
    session.connect(connect_tcp(device->port()));
    session.scanner().start("registers", c.params);
    const Json job = finished(session.scanner());
    EXPECT_EQ(job["error"], c.error) << c.name;
    EXPECT_EQ(job["done"], c.done) << c.name;
    EXPECT_TRUE(job["found"].empty()) << c.name;
    session.disconnect();
  }
}

TEST(Scanner, StopDuringSingleReadsKeepsWhatWasMapped) {
  // Blocks are refused; single addresses answer slowly with their own number.
  auto device = scripted_device([](const Bytes& pdu) {
    // Any read of more than one register is refused, which forces the search into single reads,
    // each delayed 50 ms.
    if (be16(pdu, 3) > 1) return Bytes{0x83, 0x02};
    std::this_thread::sleep_for(50ms);
    Bytes reply{0x03, 0x02};
    // Each single address answers with its own number, so the values of the run show which
    // addresses were read.
    put_be16(reply, be16(pdu, 1));
    return reply;
  });
  Session session;
  session.connect(connect_tcp(device->port()));
  Scanner& scanner = session.scanner();
  scanner.start("registers", {{"start", 100}, {"end", 199}});
  // Three addresses have been read singly when the stop is sent.
  ASSERT_TRUE(wait_for_job(scanner, [](const Json& running) { return running["done"].get<int>() >= 3; }));
  scanner.stop();
  const Json job = finished(scanner);
  EXPECT_TRUE(job["stopped"].get<bool>());
  ASSERT_EQ(job["found"].size(), 1U);
  const Json& run = job["found"][0];
  EXPECT_EQ(run["start"], 100);
  // The run keeps at least the three addresses read before the stop. An end below 109 shows the
  // search did not carry on past the stop.
  EXPECT_GE(run["end"].get<int>(), 102);
  EXPECT_LT(run["end"].get<int>(), 109) << "stopped inside the first block";
  EXPECT_EQ(run["values"][0], 100);
}

}  // namespace
}  // namespace tolvane
