#include "util/csv.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tolvane {

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv_record(const std::vector<std::string>& fields) {
  std::string record;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) record += ',';
    record += csv_field(fields[i]);
  }
  record += "\r\n";
  return record;
}

std::string local_time_stamp(double wall) {
  // To the microsecond first, so that a time meant as .346 but stored as .345999999 shows as
  // .346; then the milliseconds are cut, not rounded: 12.3459 s shows as .345.
  const long long micros = std::llround(wall * 1e6);
  long long whole = micros / 1000000;
  long long rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    whole -= 1;
  }
  const std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, rest / 1000);
  return buffer;
}

}  // namespace tolvane
