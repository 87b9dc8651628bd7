#pragma once

// Any web page the user visits can reach a server on the loopback interface: by DNS
// rebinding (a foreign name resolving to 127.0.0.1) or by posting a form cross-site. Requests
// are therefore served only when they name a loopback host and, when a browser says where
// they come from, a loopback origin. The page and local tools such as curl pass unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace tolvane::api {

// True for 127.0.0.1, localhost or [::1], alone or with a port from 1 to 65535.
bool is_loopback_host(std::string_view host);

// True for an http or https origin whose host is a loopback host.
bool is_loopback_origin(std::string_view origin);

struct Refusal {
  std::string error;
  std::string hint;
};

// Why `request` must be refused (403), or nothing when it may be served: it must carry
// exactly one Host header naming a loopback host.
std::optional<Refusal> refusal(const httplib::Request& request);

// The body length the request announces in its Content-Length header; 0 when it announces
// none or something that is not a number.
std::uint64_t announced_length(const httplib::Request& request);

}  // namespace tolvane::api
