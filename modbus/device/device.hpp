#pragma once

// The slave side of Modbus in software. A Device is one simulated slave with four tables and
// the function codes that read and write them; a Bus is the devices on one line, routing
// requests by unit, applying broadcasts and framing replies for RTU.
//
// Device: thread-safe through `lock`, a re-entrant mutex held for the whole handling of one
// request (update, dispatch, after_write) and taken by anyone outside who edits the tables.
// It is a leaf lock apart from re-entry. Bus: its device list is fixed after construction
// (a subclass may route over devices that change, through the virtual calls); reply_delay is
// atomic; turnaround() and the virtual queries may be called from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/delivery.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"

namespace tolvane {

// A refusal with one Modbus exception code, raised inside a dispatcher and turned into an
// exception reply by Device::handle. It never leaves handle().
struct Refuse {
  int code;
};

struct DeviceOptions {
  std::size_t coils = 0;
  std::size_t discrete = 0;
  std::size_t holding = 0;
  std::size_t inputs = 0;
  std::set<int> read_only;  // holding addresses that 06, 16 and 22 may not write
  std::string vendor = "Zelvar";
  std::string product = "Simulated device";
  std::string revision = "1.0";
  MonotonicClock clock = monotonic_seconds;  // what handle() passes to update()
};

class Device {
 public:
  Device(int unit, std::string name, DeviceOptions options = {});
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A request PDU (function code first) in, the reply PDU out: a normal reply or an
  // exception reply, never nothing.
  Bytes handle(ByteView pdu);

  // Guarded by lock. Protocol address n is element n; bits hold 0 or 1.
  int unit;
  std::string name;
  std::vector<std::uint8_t> coils;
  std::vector<std::uint8_t> discrete;
  std::vector<std::uint16_t> holding;
  std::vector<std::uint16_t> inputs;
  std::set<int> read_only;
  // Device identification objects by id: 0 vendor, 1 product code, 2 revision, 4 product
  // name, 5 model name.
  std::map<int, std::string> identity;

  std::recursive_mutex lock;

 protected:
  // Brings live values up to date before each request; `now` is monotonic seconds.
  virtual void update(double now) { (void)now; }
  // Runs once after a request changed a table.
  virtual void after_write() {}
  // The function-code dispatcher. Throws Refuse. Subclasses put their own tests in front.
  virtual Bytes _handle(ByteView pdu);

  const MonotonicClock clock_;

 private:
  Bytes read_bits(ByteView pdu);
  Bytes read_registers(ByteView pdu);
  Bytes write_coil(ByteView pdu);
  Bytes write_register(ByteView pdu);
  Bytes write_coils(ByteView pdu);
  Bytes write_registers(ByteView pdu);
  Bytes mask_write(ByteView pdu);
  Bytes read_write_registers(ByteView pdu);
  Bytes diagnostics(ByteView pdu);
  Bytes report_server_id(ByteView pdu);
  Bytes device_identification(ByteView pdu);
};

// The devices' own line settings.
struct LineSettings {
  int baud = 9600;
  char parity = 'N';
  double stop_bits = 1.0;

  bool operator==(const LineSettings&) const = default;
};

class Bus {
 public:
  explicit Bus(std::vector<std::shared_ptr<Device>> devices, LineSettings line = {},
               std::pair<double, double> turnaround = {0.003, 0.01});
  virtual ~Bus() = default;

  // The device with that unit, or null.
  virtual std::shared_ptr<Device> device_for(int unit) const;
  // The reply PDU, or nothing when nobody answers (broadcasts never get one).
  virtual std::optional<Bytes> handle_pdu(int unit, ByteView pdu);
  // A whole RTU request frame in; the whole RTU reply frame, or nothing for a damaged frame,
  // a broadcast or an absent unit.
  std::optional<Bytes> handle_frame(ByteView frame);

  // What goes on the wire for one whole request frame as heard in `framing`, meant for `unit`
  // (Modbus TCP's 0 and 255 already mapped to the only device where there is one): the reply
  // framed as the request was (RTU: slave byte and CRC; MBAP: the request's transaction id and
  // unit byte) after reply_delay_for(unit); on Modbus TCP an absent unit gets exception 0x0B
  // from a gateway; nothing for a broadcast or a unit nobody answers. The frame's checks
  // (CRC, header) are the responder's. A bus that injects faults shapes the delivery.
  virtual Delivery respond(Framing framing, ByteView request, int unit);

  // A device's think time before its reply, drawn anew on every call.
  double turnaround() const;

  // Seconds a responder waits before replying to a request for `unit`: reply_delay here; a
  // bus whose devices have delays of their own adds them.
  virtual double reply_delay_for(int unit) const;
  // The unit of the one device behind the bus, when there is exactly one: on Modbus TCP it
  // answers unit 0 and 255 ("whoever you are" behind a TCP address). Nothing otherwise.
  virtual std::optional<int> only_unit() const;
  // Modbus TCP: whether a request for a unit nobody answers gets exception 0x0B (a gateway
  // that found no target) rather than silence.
  virtual bool gateway() const { return true; }

  const LineSettings line;
  // Seconds a responder waits before each reply; set from the simulator's delay fault.
  std::atomic<double> reply_delay{0.0};

  const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }

 private:
  std::vector<std::shared_ptr<Device>> devices_;  // in the order given: broadcasts follow it
  std::map<int, std::shared_ptr<Device>> by_unit_;
  const std::pair<double, double> turnaround_;
};

// The PDU of a whole request frame (RTU: without slave byte and CRC; MBAP: after the header).
ByteView request_pdu(Framing framing, ByteView request);
// `pdu` framed as the reply to `request`: RTU with the request's slave byte and a CRC, MBAP with
// the request's transaction id, protocol 0, the length and the request's unit byte.
Bytes framed_reply(Framing framing, ByteView request, ByteView pdu);

// Whether a request with function code `fc` may be broadcast (unit 0): the five writes.
bool broadcastable(int fc);

// A uniform draw in [low, high) from a generator seeded by the system, private to the calling
// thread.
double uniform(double low, double high);

}  // namespace tolvane
