#pragma once

// The traffic log as a file for the user: CSV for a spreadsheet, or plain text to read. Both
// show local time stamps to the millisecond and the kinds in capitals. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "master/traffic_log.hpp"

namespace tolvane::api {

// CSV: the header "time,direction,slave,function,bytes,description,response_ms", then one
// record per entry, CR LF after every record. Plain text: one line per entry, "time  KIND
// text  (12.3 ms)  01 03 ...", lines ended by CR LF; an empty log gives a single CR LF.
std::string _log_text(const std::vector<LogEntry>& entries, bool csv);

// Entries put into words at once while the file is made, and the size a piece of it grows to
// before it is handed on: a full log is a file of about 10 MB, and an export holds only one
// page and one piece of it at a time, whatever the log's size.
inline constexpr std::size_t LOG_FILE_PAGE = 256;
inline constexpr std::size_t LOG_FILE_PIECE_BYTES = 64 * 1024;

// The file of everything `log` holds up to its newest entry at construction, made a piece at
// a time: the pieces joined are the file above for those entries. Entries added later are
// left out; entries the log drops while the file is being made are missing from it. Each
// piece ends at a line's end and is at most LOG_FILE_PIECE_BYTES plus one line long.
// Used by one thread at a time; `log` must outlive it.
class LogFilePieces {
 public:
  LogFilePieces(const TrafficLog& log, bool csv);

  // The next piece; empty once the file is complete, and from then on.
  std::string next();

 private:
  // Puts the next page of entries into words; false when there are none left.
  bool turn_page();

  const TrafficLog& log_;
  const bool csv_;
  const std::int64_t last_;  // the newest entry the file holds
  std::int64_t read_to_ = 0;  // the number of the newest entry put into words so far
  std::vector<LogEntry> page_;
  std::size_t at_ = 0;  // the first entry of page_ not yet in a piece
  bool begun_ = false;
  bool wrote_line_ = false;
  bool done_ = false;
};

// The whole file at once, for a caller that needs it as one text (a file saved through the
// desktop window's dialog). A reply streams LogFilePieces instead.
std::string log_file_text(const TrafficLog& log, bool csv);

}  // namespace tolvane::api
