#pragma once

// Reading and checking an HTTP request head before the HTTP library sees it.
//
// The connection layer gathers a request's bytes without holding a worker and, after each
// read, asks a HeadReader whether the head has arrived whole. The reader looks at each line
// once, when its end arrives, so a head trickled in a byte at a time costs no more than one
// sent in a single write, and it never holds more than MAX_HEAD_BYTES of head.
//
// It refuses a request at the first line that shows a fault (the head is then not read on):
// - 431: a head longer than MAX_HEAD_BYTES, more than MAX_HEADER_FIELDS fields, or one field
//   line longer than MAX_LINE_BYTES. The library keeps every field in a map node: tiny fields
//   without a count limit cost some 30 times their size.
// - 414: a request line longer than MAX_LINE_BYTES.
// - 415: any Content-Encoding. The library would inflate such a body without a limit (the
//   body limit sees only the compressed length), and the page never compresses its bodies.
// - 400: a line not ending in CR LF; a field line that is not `name: value` with a name made
//   of token characters (whitespace before the colon among them); a Content-Length that is
//   not a whole number, or two that differ; Content-Length together with Transfer-Encoding;
//   a Transfer-Encoding other than chunked. Each of these would let the engine and a proxy
//   or the client disagree on where the body ends.
//
// It edits the head in place to what the engine serves:
// - Range fields are removed: the library would build every range of a reply in memory
//   (thousands of whole-file ranges make a reply of gigabytes), and a malformed one would be
//   answered 416. Nothing the engine serves needs ranges, so every reply is whole (200).
// - Empty lines before the request line are dropped, as HTTP allows.
// - A Transfer-Encoding of chunked in any letter case is written in lower case, the only
//   spelling the library recognises.
//
// Values are otherwise left as they came; the library and the guard judge them.
//
// Thread contract: a HeadReader is used by one thread at a time (it travels with its
// connection between the idle thread and the workers).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::api {

// The largest request head accepted, blank line included.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
// The most header fields one request may carry.
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
// The longest request line or field line, line end included (the library's own line limit).
inline constexpr std::size_t MAX_LINE_BYTES = 8192;

// Why a head was refused: the HTTP status and a sentence for the error envelope.
struct HeadRefusal {
  int status = 0;
  std::string error;
  std::string hint;
};

// How the body that follows a whole head is framed.
struct BodyFraming {
  enum class Kind { None, Length, Chunked };
  Kind kind = Kind::None;
  std::uint64_t length = 0;       // for Kind::Length; UINT64_MAX when the number overflows
  bool expects_continue = false;  // an Expect field: the client may wait for "100 Continue"
};

class HeadReader {
 public:
  enum class Progress { Incomplete, Whole, Refused };

  // Reads on in `buffer`, which holds the request from its first byte (and possibly bytes
  // beyond its head); the caller appends what arrives and calls again. Lines already read are
  // not looked at again. Removes and rewrites fields inside `buffer` as described above, so
  // the caller must not keep offsets into it across a call. Once Whole or Refused, further
  // calls return the same without touching `buffer`.
  Progress read(std::string& buffer);
  // What the last read() returned (Incomplete before the first).
  Progress progress() const { return progress_; }

  // Valid when read() returned Whole: the length of the (edited) head at the front of the
  // buffer, blank line included, and the body's framing.
  std::size_t head_size() const { return head_size_; }
  const BodyFraming& body() const { return body_; }

  // Valid when read() returned Refused.
  const HeadRefusal& refusal() const { return refusal_; }

 private:
  Progress refuse(int status, std::string error, std::string hint = {});
  // Reads one complete line (`line` includes its line end); false when it refused.
  bool take_line(std::string& buffer, std::string_view line, bool& erased);
  bool take_field(std::string& buffer, std::string_view field, bool& erased);
  Progress finish(std::size_t head_end);

  Progress progress_ = Progress::Incomplete;
  std::size_t line_start_ = 0;   // where the line being read begins
  std::size_t search_from_ = 0;  // where to look for its end
  std::size_t head_bytes_ = 0;   // bytes of complete lines so far, removed ones included
  std::size_t fields_ = 0;
  bool request_line_seen_ = false;
  bool has_length_ = false;
  bool has_transfer_encoding_ = false;
  std::size_t head_size_ = 0;
  BodyFraming body_;
  HeadRefusal refusal_;
};

}  // namespace tolvane::api
