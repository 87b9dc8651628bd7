// parse_within_depth: JSON text into a Json value without the two quadratic paths of the
// library's own DOM parser. Its depth-limiting callback walks the enclosing list after every
// object it closes, and an ordered object finds each new key by walking the keys before it;
// either turns a large body into minutes of work. Here a SAX handler counts levels itself,
// appends members without looking, and settles keys given twice once an object is complete,
// by sorting its keys (n log n, and no input can make it worse, as colliding hashes could).

#include <locale.h>  // newlocale
#include <stdlib.h>  // strtod_l

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tolvane {

namespace {

// A number beyond a double's range, by its place among the text's numbers (0 for the first).
struct HugeNumber {
  std::size_t ordinal = 0;
  bool negative = false;
};

// True when `text` is exactly one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == text.size();
}

// The JSON library reads numbers with strtod in the current locale, after putting the
// locale's decimal point in; the "C" locale gives the same value for the JSON spelling.
bool beyond_double(const std::string& number) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);  // never freed
  return std::isinf(strtod_l(number.c_str(), nullptr, c_locale));
}

bool number_character(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// `text` with every number beyond a double's range replaced by 0, and where those were; nothing
// when it has none. Outside strings, a run of number characters that starts with a digit or a
// minus sign is one number token in any text the parser accepts, so the n-th such run is the
// n-th number the parser reports. A run that is not one well-formed number stays as it is and
// the parser refuses it.
std::optional<std::pair<std::string, std::vector<HugeNumber>>> with_huge_numbers_replaced(std::string_view text) {
  std::string out;
  std::vector<HugeNumber> huge;
  std::size_t ordinal = 0;
  std::size_t copied = 0;  // text before this is in `out` already
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && number_character(text[end])) ++end;
    const std::string_view number = text.substr(i, end - i);
    if (is_json_number(number) && beyond_double(std::string(number))) {
      out.append(text.substr(copied, i - copied));
      out += '0';
      copied = end;
      huge.push_back({ordinal, c == '-'});
    }
    ++ordinal;
    i = end;
  }
  if (huge.empty()) return std::nullopt;
  out.append(text.substr(copied));
  return std::pair{std::move(out), std::move(huge)};
}

// Builds the value from the parser's events. Lists are filled in place; an object's members
// gather in a list of their own (keys still movable) and become the object when it closes.
// Used by one thread, for one text.
class Builder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(int max_depth, std::span<const HugeNumber> huge) : max_depth_(max_depth), huge_(huge) {}

  Json& result() { return root_; }
  // True when the parser stopped on an overflowing number (its error 406), not on bad text.
  bool stopped_on_huge_number() const { return huge_number_error_; }

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return number(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(Json(value)); }
  bool number_float(Json::number_float_t value, const string_t&) { return number(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))) != nullptr; }
  bool binary(binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& name) {
    frames_[depth_ - 1].members.emplace_back(std::move(name), Json());
    return true;
  }
  bool end_object() {
    Frame& frame = frames_[depth_ - 1];
    *frame.target = object_of(frame.members);
    frame.members.clear();  // the capacity stays for the next object at this level
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    huge_number_error_ = error.id == 406;
    return false;
  }

 private:
  struct Frame {
    Json* target = nullptr;  // the list being filled or the object's place, inside its parent
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;  // an object's, in the order given
  };

  // Puts a value where the text has it: the whole result, the next item of the open list, or
  // the value of the open object's last key. The place stays put while the value is open,
  // since nothing is added to its parent until it closes.
  Json* place(Json value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
      Json& slot = frame.members.back().second;
      slot = std::move(value);
      return &slot;
    }
    frame.target->push_back(std::move(value));
    return &frame.target->back();
  }

  bool number(Json value) {
    if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == numbers_seen_) {
      const double infinity = std::numeric_limits<double>::infinity();
      value = huge_[next_huge_].negative ? -infinity : infinity;
      ++next_huge_;
    }
    ++numbers_seen_;
    return place(std::move(value)) != nullptr;
  }

  bool open(Json::value_t type) {
    if (depth_ > static_cast<std::size_t>(max_depth_)) return false;  // stops the parser
    // An object's place holds null until it closes: made earlier, it would be made twice.
    Json* target = place(type == Json::value_t::object ? Json() : Json(type));
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.target = target;
    frame.object = type == Json::value_t::object;
    return true;
  }

  // The object of `members`: each key once, in the place it first had, with the value it was
  // given last.
  static Json object_of(std::vector<std::pair<std::string, Json>>& members) {
    const std::vector<std::size_t> source = value_sources(members);
    Json object(Json::value_t::object);
    auto& map = object.get_ref<Json::object_t&>();
    // Appended as a list: the map's own insertion would look for each key again.
    auto& list = static_cast<Json::object_t::Container&>(map);
    list.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (source[i] == SKIPPED) continue;
      list.emplace_back(std::move(members[i].first), std::move(members[source[i]].second));
    }
    return object;
  }

  static constexpr std::size_t SKIPPED = static_cast<std::size_t>(-1);

  // For each member, the member whose value it takes, or SKIPPED when its key came earlier.
  static std::vector<std::size_t> value_sources(const std::vector<std::pair<std::string, Json>>& members) {
    const std::size_t n = members.size();
    std::vector<std::size_t> source(n);
    for (std::size_t i = 0; i < n; ++i) source[i] = i;
    if (n < 2) return source;
    // Few members: comparing each pair is quicker than sorting.
    if (n <= 8) {
      for (std::size_t i = 0; i < n; ++i) {
        if (source[i] == SKIPPED) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
          if (source[j] != SKIPPED && members[j].first == members[i].first) {
            source[i] = j;
            source[j] = SKIPPED;
          }
        }
      }
      return source;
    }
    std::vector<std::size_t> order(source);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    for (std::size_t from = 0; from < n;) {
      std::size_t to = from + 1;
      while (to < n && members[order[to]].first == members[order[from]].first) ++to;
      // A run of one key, in the order given: the first keeps the place, the last the value.
      if (to - from > 1) {
        source[order[from]] = order[to - 1];
        for (std::size_t k = from + 1; k < to; ++k) source[order[k]] = SKIPPED;
      }
      from = to;
    }
    return source;
  }

  const int max_depth_;
  const std::span<const HugeNumber> huge_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_seen_ = 0;
  bool huge_number_error_ = false;
  Json root_;
  std::vector<Frame> frames_;  // frames_[0 .. depth_) are open; the rest wait to be reused
  std::size_t depth_ = 0;
};

// The value of `text`, or nothing when the parser stopped; `huge_refused` tells whether it
// stopped on a number beyond a double's range.
std::optional<Json> build(std::string_view text, int max_depth, std::span<const HugeNumber> huge,
                          bool* huge_refused = nullptr) {
  Builder builder(max_depth, huge);
  const bool whole = Json::sax_parse(text.begin(), text.end(), &builder);
  if (huge_refused) *huge_refused = !whole && builder.stopped_on_huge_number();
  if (!whole) return std::nullopt;
  return std::move(builder.result());
}

}  // namespace

Json parse_within_depth(std::string_view text, int max_depth, HugeNumbers huge) {
  bool huge_refused = false;
  if (auto value = build(text, max_depth, {}, &huge_refused)) return std::move(*value);
  // The parser gives up on the first number beyond a double's range and cannot go on past
  // it: read the text again with every such number as 0, each put right by its place.
  if (huge == HugeNumbers::AsInfinity && huge_refused) {
    if (const auto replaced = with_huge_numbers_replaced(text)) {
      if (auto value = build(replaced->first, max_depth, replaced->second)) return std::move(*value);
    }
  }
  return Json(Json::value_t::discarded);
}

}  // namespace tolvane
