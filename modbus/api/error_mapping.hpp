#pragma once

#include <exception>

namespace httplib {
struct Response;
}

namespace tolvane::api {

// The one place where an error that escaped a route becomes a reply. The most specific kind
// wins: TransportError 409, any other ModbusError 400 (both with message and hint), a table
// file's TableFaults 400 with every fault listed under `faults` and their count as `total`
// (caught before BadInput, which it is), BadInput 400 with an empty hint, FileError 400 with its hint, StaleRevision 409 with its hint and the
// current `revision`, PlanFaults 400 with every fault under `faults`, anything else the generic 500 reply (plain text, not the envelope).
void reply_for_error(std::exception_ptr error, httplib::Response& response);

}  // namespace tolvane::api
