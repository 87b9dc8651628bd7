/*
 * Splits a request head into lines and checks each one as its line end arrives. read() scans the
 * buffer from search_from_ for the next '\n' and enforces the line and head size limits, even on a
 * line still unfinished. It hands each complete line to take_line(), which checks the CR LF,
 * passes over the request line, finishes at the blank line and counts fields. take_field() then
 * checks the field name, erases Range lines from the buffer and records the body's framing.
 * Progress, offsets and counts persist in the reader across calls, so each call resumes where the
 * last one stopped.
 */
#include "api/request_head.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace tolvane::api {

namespace {

// ASCII-only lowercasing that uses no locale: header names and the "chunked" token are plain
// ASCII.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The characters a field name may hold (an HTTP token).
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A Content-Length: decimal digits only (no sign, no list, no percent-encoding, which the
// library would decode). UINT64_MAX when it overflows: still a number, and far too large.
bool parse_length(std::string_view text, std::uint64_t& length) {
  // "12" gives 12; "", "+5" and "1,2" give false; twenty-five digits give true with UINT64_MAX.
  // from_chars leaves `length` untouched when out of range, hence the explicit assignment.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error == std::errc::result_out_of_range) length = std::numeric_limits<std::uint64_t>::max();
  return true;
}

// Whole kilobytes, truncated: 8192 gives "8 KB" and 65536 gives "64 KB".
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024) + " KB"; }

}  // namespace

HeadReader::Progress HeadReader::read(std::string& buffer) {
  while (progress_ == Progress::Incomplete) {
    std::size_t end = buffer.find('\n', search_from_);
    if (end == std::string::npos) {
      // The next call looks for '\n' only in bytes appended since, so a head arriving a byte at a
      // time is scanned once.
      search_from_ = buffer.size();
      // An unfinished line is judged by its length so far: it may never end.
      const std::size_t partial = buffer.size() - line_start_;
      if (partial > MAX_LINE_BYTES) {
        return request_line_seen_ ? refuse(431, "A header line is longer than " + kilobytes(MAX_LINE_BYTES) + ".")
                                  : refuse(414, "The request's address is longer than " + kilobytes(MAX_LINE_BYTES) + ".");
      }
      // head_bytes_ counts complete lines only, so the unfinished line's bytes are added for this
      // check.
      if (head_bytes_ + partial > MAX_HEAD_BYTES) {
        return refuse(431, "The request's header fields come to more than " + kilobytes(MAX_HEAD_BYTES) + ".");
      }
      return progress_;
    }
    // The length includes CR LF: "GET / HTTP/1.1\r\n" at line_start_ 0 has end 15 and length 16.
    const std::size_t length = end + 1 - line_start_;
    if (length > MAX_LINE_BYTES) {
      return request_line_seen_ ? refuse(431, "A header line is longer than " + kilobytes(MAX_LINE_BYTES) + ".")
                                : refuse(414, "The request's address is longer than " + kilobytes(MAX_LINE_BYTES) + ".");
    }
    head_bytes_ += length;
    if (head_bytes_ > MAX_HEAD_BYTES) {
      return refuse(431, "The request's header fields come to more than " + kilobytes(MAX_HEAD_BYTES) + ".");
    }
    // A length of 2 with '\r' first means the line is exactly CR LF.
    if (!request_line_seen_ && length == 2 && buffer[line_start_] == '\r') {
      // An empty line before the request line: skipped now, dropped with the others below.
      line_start_ = search_from_ = end + 1;
      continue;
    }
    // Once the request line arrives, the blank lines skipped before it are erased together. `end`
    // is shifted so it still points at the same '\n'.
    if (!request_line_seen_ && line_start_ > 0) {
      buffer.erase(0, line_start_);
      end -= line_start_;
      line_start_ = 0;
    }
    bool erased = false;
    // False means take_line refused or finished the head, and progress_ is already set.
    if (!take_line(buffer, std::string_view(buffer).substr(line_start_, length), erased)) return progress_;
    // An erased Range line leaves the next line starting at line_start_, so the position does not
    // advance.
    if (!erased) line_start_ = end + 1;
    search_from_ = line_start_;
  }
  return progress_;
}

bool HeadReader::take_line(std::string& buffer, std::string_view line, bool& erased) {
  // A bare LF ending, without CR before it, is refused here.
  if (line.size() < 2 || line[line.size() - 2] != '\r') {
    refuse(400, "A line of the request head does not end with CR LF.");
    return false;
  }
  const std::string_view content = line.substr(0, line.size() - 2);
  if (!request_line_seen_) {
    request_line_seen_ = true;
    return true;
  }
  if (content.empty()) {
    // The offset just past this blank line is the size of the edited head.
    finish(line_start_ + line.size());
    return false;
  }
  // Range fields count toward the limit even though take_field later erases them.
  if (++fields_ > MAX_HEADER_FIELDS) {
    refuse(431, "The request has more than " + std::to_string(MAX_HEADER_FIELDS) + " header fields.");
    return false;
  }
  return take_field(buffer, content, erased);
}

bool HeadReader::take_field(std::string& buffer, std::string_view field, bool& erased) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) {
    refuse(400, "A header line has no colon.");
    return false;
  }
  const std::string_view name = field.substr(0, colon);
  if (name.empty()) {
    refuse(400, "A header line has no name before its colon.");
    return false;
  }
  if (is_blank(name.back())) {
    refuse(400, "A header name is followed by a space before its colon.");
    return false;
  }
  if (!std::all_of(name.begin(), name.end(), is_token_char)) {
    refuse(400, "A header name holds a character that names may not hold.");
    return false;
  }
  const std::string_view value = trimmed(field.substr(colon + 1));

  if (iequals(name, "Range")) {
    // The field view starts at line_start_, so erasing field.size() + 2 also removes its CR LF.
    buffer.erase(line_start_, field.size() + 2);
    erased = true;
    return true;
  }
  if (iequals(name, "Content-Encoding")) {
    refuse(415, "This engine does not accept compressed request bodies.",
           "Send the body uncompressed, without a Content-Encoding header.");
    return false;
  }
  if (iequals(name, "Content-Length")) {
    std::uint64_t length = 0;
    if (!parse_length(value, length)) {
      refuse(400, "The request's Content-Length is not a whole number.");
      return false;
    }
    // A repeated Content-Length with the same value is accepted.
    if (has_length_ && length != body_.length) {
      refuse(400, "The request gives two different Content-Lengths.");
      return false;
    }
    has_length_ = true;
    body_.length = length;
  } else if (iequals(name, "Transfer-Encoding")) {
    if (!iequals(value, "chunked")) {
      refuse(400, "The only Transfer-Encoding this engine reads is chunked.");
      return false;
    }
    has_transfer_encoding_ = true;
    // `value` views into `buffer`, so the pointer difference is its offset. The lowercasing writes
    // that value in place in the buffer.
    const std::size_t at = static_cast<std::size_t>(value.data() - buffer.data());
    std::transform(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                   buffer.begin() + static_cast<std::ptrdiff_t>(at + value.size()), buffer.begin() + static_cast<std::ptrdiff_t>(at), lower);
  } else if (iequals(name, "Expect")) {
    body_.expects_continue = true;
  }
  // Checked after every field, so the refusal comes whichever of the two fields arrives first.
  if (has_length_ && has_transfer_encoding_) {
    refuse(400, "The request gives both a Content-Length and a Transfer-Encoding.", "Send one of them: the body's length, or chunks.");
    return false;
  }
  return true;
}

HeadReader::Progress HeadReader::finish(std::size_t head_end) {
  head_size_ = head_end;
  // Both flags cannot be set here, since take_field refuses that pair. With neither, the framing
  // stays None.
  if (has_transfer_encoding_) {
    body_.kind = BodyFraming::Kind::Chunked;
  } else if (has_length_) {
    body_.kind = BodyFraming::Kind::Length;
  }
  progress_ = Progress::Whole;
  return progress_;
}

// Returns progress_ so that read() can return the refusal directly.
HeadReader::Progress HeadReader::refuse(int status, std::string error, std::string hint) {
  refusal_ = {status, std::move(error), std::move(hint)};
  progress_ = Progress::Refused;
  return progress_;
}

}  // namespace tolvane::api
