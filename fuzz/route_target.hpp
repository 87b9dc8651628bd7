#pragma once

// Every JSON route of the engine fuzzed in process: an arbitrary query and body on each route
// (and an arbitrary path for the page files), answered by the engine's own HTTP server without
// a socket, with the demo line connected and the simulator serving Modbus TCP on loopback.
// Each input starts from that same state: whatever a route changed is put back after it.

#include <cstddef>
#include <cstdint>

namespace tolvane::fuzz {

// The routes reach outwards when asked to: a connect may name any host or serial port, the
// simulator may listen on every interface. This moves the process into network and mount
// namespaces of its own, where only the loopback interface exists and /dev holds no port.
// Needs root; false (and nothing changed) when that cannot be done. Call before any thread.
bool enter_sandbox();

// Sets up the engine (data folder in a temporary folder, the demo line, the simulator) on the
// first call. Exits the process when it cannot.
void route_target(const std::uint8_t* data, std::size_t size);

}  // namespace tolvane::fuzz
