#pragma once

// Serving one request, apart from how its bytes travel: the checks a frame must pass, what is
// reported on hearing it, what the bus answers, and what is reported once it is sent. Shared by
// the responder on a serial line (a thread that blocks on the stream) and the TCP servers'
// sessions (an event loop), so both behave alike to the byte. Any thread; the bus and the
// callback must be safe to call from it.

#include <atomic>

#include "device/delivery.hpp"
#include "device/device.hpp"
#include "server/streams.hpp"

namespace tolvane {

// A whole RTU frame cut from the line: a bad CRC (or a frame under 4 bytes) is reported as an
// "error" event and answered with nothing; a request for a slave the bus does not answer is
// none of our business (nothing, not reported); anything else is reported as "rx" and answered
// as the bus says.
Delivery answer_rtu(Bus& bus, ByteView frame, const EventCallback& on_event);

// A whole Modbus TCP request (header and PDU; the header's length already checked against the
// bytes): one with a protocol id other than 0 is dropped unreported; unit 0 and 255 go to the
// bus's only device when it has one; the rest is reported as "rx" and answered as the bus says.
Delivery answer_mbap(Bus& bus, ByteView request, const EventCallback& on_event);

// Reports what a delivery sent, once its last piece is out: a "tx" event "Reply" with every
// byte, or "Reply in N parts" when it went out in several. Nothing for a delivery without bytes.
void report_sent(const Delivery& delivery, const EventCallback& on_event);

// Carries a delivery out on a blocking stream: each piece after its wait (stream.pause), then
// the ending where the stream has a connection (see ByteStream::end). False when the exchange
// must end here: `stop` was set or the peer went away during a wait, or the ending closed the
// connection.
bool deliver(ByteStream& stream, const Delivery& delivery, const std::atomic<bool>& stop,
             const EventCallback& on_event);

}  // namespace tolvane
