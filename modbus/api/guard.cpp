#include "api/guard.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace tolvane::api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
  return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme)) {
      return is_loopback_host(origin.substr(scheme.size()));
    }
  }
  return false;
}

std::optional<Refusal> refusal(const httplib::Request& request) {
  if (request.has_header("Host") && !is_loopback_host(request.get_header_value("Host"))) {
    return Refusal{"This program only answers requests addressed to 127.0.0.1, localhost or [::1].",
                   "Open the page at the address the program printed when it started."};
  }
  if (request.has_header("Origin") && !is_loopback_origin(request.get_header_value("Origin"))) {
    return Refusal{"Requests from other web sites are refused.",
                   "Only the page served by this program may use its interface."};
  }
  return std::nullopt;
}

}  // namespace tolvane::api
