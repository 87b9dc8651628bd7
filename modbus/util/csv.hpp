#pragma once

// The CSV dialect of every file the engine writes for a spreadsheet (recordings, log
// exports): comma separated, a field quoted only when it holds a comma, a double quote, CR or
// LF (inner quotes doubled), every record ended by CR LF. And the local time stamp those files
// show. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// UTF-8 byte-order mark: spreadsheet programs open a file that starts with it as UTF-8
// without asking.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// `text` as one CSV field.
std::string csv_field(std::string_view text);

// The fields as one record, CR LF included.
std::string csv_record(const std::vector<std::string>& fields);

// `wall` (seconds since the Unix epoch) in local time as "2024-05-01 13:45:12.345": the
// milliseconds cut, never rounded, and no time-zone marker.
std::string local_time_stamp(double wall);

}  // namespace tolvane
