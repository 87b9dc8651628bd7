#pragma once

// Request bodies of a chosen size in the shapes that cost a JSON reader the most, shared by
// the body tests and the benchmarks. Each is an object whose last member is "hex": "01 03", so
// that the CRC route's reply shows the whole body was read.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

// The reply of /crc to any of these bodies.
inline constexpr std::string_view CRC_OF_BODY_HEX = R"({"crc":8512,"lo":64,"hi":33,"frame":"01 03 40 21"})";

struct BodyShape {
  std::string_view name;
  std::string_view open;   // before the first item
  std::string_view item;   // the same item every time, or empty when numbered_item makes them
  void (*numbered_item)(std::string& body, std::size_t index);
  std::string_view close;  // after the last item
};

// `shape`'s items, comma-separated, to at most `bytes` bytes in all (at least one item).
inline std::string body_of(const BodyShape& shape, std::size_t bytes) {
  constexpr std::string_view TAIL = R"(, "hex": "01 03"})";
  const std::size_t room = bytes - shape.open.size() - shape.close.size() - TAIL.size();
  std::string body;
  body.reserve(bytes + 4096);
  body += shape.open;
  if (!shape.item.empty()) {
    // Doubled rather than appended item by item: quick even in an unoptimised test build.
    const std::size_t count = std::max<std::size_t>(1, (room + 1) / (shape.item.size() + 1));
    const std::size_t length = count * (shape.item.size() + 1);
    std::string items;
    items.reserve(length);
    items.append(shape.item).append(",");
    while (items.size() * 2 <= length) items += items;
    items.append(items, 0, length - items.size());
    items.pop_back();  // the last comma
    body += items;
  } else {
    for (std::size_t i = 0;; ++i) {
      const std::size_t before = body.size();
      if (i > 0) body += ',';
      shape.numbered_item(body, i);
      if (i > 0 && body.size() - shape.open.size() > room) {
        body.resize(before);
        break;
      }
    }
  }
  body += shape.close;
  body += TAIL;
  return body;
}

// The costly shapes: many members in one object, many small values in one list, values nested
// as deep as a body may go, and numbers that make the reader go over the text again.
inline const std::vector<BodyShape>& costly_body_shapes() {
  static const std::string nested = std::string(63, '[') + std::string(63, ']');
  static const std::vector<BodyShape> shapes{
      {"distinct keys", "{", "", [](std::string& body, std::size_t i) { body += "\"k" + std::to_string(i) + "\":0"; }, ""},
      {"one key over and over", "{", R"("k":0)", nullptr, ""},
      {"keys sharing a 1000-character start", "{", "",
       [](std::string& body, std::size_t i) {
         body += '"';
         body.append(1000, 'p');
         body += std::to_string(i) + "\":0";
       },
       ""},
      {"empty objects in a list", R"({"a": [)", "{}", nullptr, "]"},
      {"empty lists in a list", R"({"a": [)", "[]", nullptr, "]"},
      {"small numbers in a list", R"({"a": [)", "0", nullptr, "]"},
      {"lists nested 63 deep in a list", R"({"a": [)", nested, nullptr, "]"},
      {"numbers beyond a double in a list", R"({"a": [)", "1e400", nullptr, "]"},
  };
  return shapes;
}

}  // namespace tolvane::testing
