#pragma once

// The traffic log as a file for the user: CSV for a spreadsheet, or plain text to read. Both
// show local time stamps to the millisecond and the kinds in capitals. Pure; any thread.

#include <string>
#include <vector>

#include "master/traffic_log.hpp"

namespace tolvane::api {

// CSV: the header "time,direction,slave,function,bytes,description,response_ms", then one
// record per entry, CR LF after every record. Plain text: one line per entry, "time  KIND
// text  (12.3 ms)  01 03 ...", lines ended by CR LF; an empty log gives a single CR LF.
std::string _log_text(const std::vector<LogEntry>& entries, bool csv);
// The same for everything `log` holds up to its newest entry when called, read a page at a
// time: a full log is an 8 MB text, and holding all its entries in words beside it would take
// several times that.
std::string log_file_text(const TrafficLog& log, bool csv);

}  // namespace tolvane::api
