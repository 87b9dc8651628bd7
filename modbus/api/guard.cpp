/*
 * Decides whether a request may be served: its single Host header must name a loopback host with
 * an optional valid port, and each Origin header, if any, must be an http or https loopback
 * origin. Also reads the body length a request announces, so a caller can compare it against its
 * limits.
 */
#include "api/guard.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace tolvane::api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Characters are cast to unsigned char before std::tolower, which is undefined for negative
  // values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_port(std::string_view text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Digits only, at most five, 1 to 65535: "8080" and "080" pass; "0", "+80", "" and "70000" fail.
  return !text.empty() && text.size() <= 5 && error == std::errc() && end == text.data() + text.size() && port >= 1 &&
         port <= 65535;
}

// Every value of a header, whole: the library's single-value getter would stop at a NUL,
// which a percent-encoded %00 in a header becomes.
std::vector<std::string_view> header_values(const httplib::Request& request, const char* name) {
  std::vector<std::string_view> values;
  const auto [first, last] = request.headers.equal_range(name);
  for (auto it = first; it != last; ++it) values.emplace_back(it->second);
  return values;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  // A bracketed IPv6 host keeps its brackets so it compares with "[::1]"; "[::1]:8080" splits into
  // "[::1]" and ":8080".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  // Anything after the name must be a colon and a valid port, so "localhost:" and "localhost:x"
  // are refused.
  if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
  return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    // The scheme is matched case-insensitively and must be followed by at least one character.
    if (origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme)) {
      return is_loopback_host(origin.substr(scheme.size()));
    }
  }
  return false;
}

std::optional<Refusal> refusal(const httplib::Request& request) {
  const auto hosts = header_values(request, "Host");
  // No Host header, or more than one, is refused as well as a foreign one.
  if (hosts.size() != 1 || !is_loopback_host(hosts.front())) {
    return Refusal{"This program only answers requests addressed to 127.0.0.1, localhost or [::1].",
                   "Open the page at the address the program printed when it started."};
  }
  for (std::string_view origin : header_values(request, "Origin")) {
    if (!is_loopback_origin(origin)) {
      return Refusal{"Requests from other web sites are refused.",
                     "Only the page served by this program may use its interface."};
    }
  }
  return std::nullopt;
}

// Only the first Content-Length value is read. A number too large for 64 bits gives UINT64_MAX
// rather than 0, so any size limit refuses it.
std::uint64_t announced_length(const httplib::Request& request) {
  const auto lengths = header_values(request, "Content-Length");
  if (lengths.empty()) return 0;
  std::uint64_t length = 0;
  const std::string_view text = lengths.front();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc() || end != text.data() + text.size()) return 0;  // the library refuses it
  return length;
}

}  // namespace tolvane::api
