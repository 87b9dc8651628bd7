#include "api/app.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "api/connections.hpp"
#include "api/conventions.hpp"
#include "api/error_mapping.hpp"
#include "api/guard.hpp"
#include "api/page.hpp"
#include "api/routes.hpp"

namespace tolvane::api {

namespace {


// The library's default adds SO_REUSEPORT, which lets a second process bind a busy port
// silently. SO_REUSEADDR alone still allows a quick restart. No-delay on the listening
// socket is inherited by accepted ones: replies written in two pieces must not wait on Nagle.
void socket_options(int socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void refuse_as_too_large(httplib::Response& response) {
  _fail(response, "The request is too large: the engine takes at most " + std::to_string(MAX_BODY_BYTES / (1024 * 1024)) +
                      " MB.", 413);
}

// Runs before any body is read, so a body announced as too large is never read at all.
httplib::Server::HandlerResponse guard(const httplib::Request& request, httplib::Response& response) {
  if (const auto refused = refusal(request)) {
    _fail(response, refused->error, 403, refused->hint);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (announced_length(request) > MAX_BODY_BYTES) {
    refuse_as_too_large(response);
    close_after_reply();
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// A client that asks before sending its body (curl does for large ones) hears the refusal
// instead of the go-ahead.
int before_the_body(const httplib::Request& request, httplib::Response& response) {
  if (announced_length(request) <= MAX_BODY_BYTES) return 100;
  refuse_as_too_large(response);
  close_after_reply();
  return 413;
}

// Error statuses the library produces itself (unknown route, bad request line, a body cut
// off at the size limit) get a short body; replies that routes already filled are left alone.
httplib::Server::HandlerResponse plain_error(const httplib::Request&, httplib::Response& response) {
  if (request_too_large()) {
    refuse_as_too_large(response);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  response.set_content(response.status == 404 ? "Not found" : "Request failed (status " + std::to_string(response.status) + ").",
                       "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

std::unique_ptr<httplib::Server> create_app(const std::filesystem::path& web_dir) {
  auto server = std::make_unique<EngineServer>();
  server->set_socket_options(socket_options);
  server->set_tcp_nodelay(true);
  // Announced to clients in the Keep-Alive header; the idle connections themselves wait
  // without a worker (see EngineServer).
  server->set_keep_alive_timeout(IDLE_LIMIT.count());
  server->set_payload_max_length(MAX_BODY_BYTES);
  server->set_pre_routing_handler(guard);
  server->set_expect_100_continue_handler(before_the_body);
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
        reply_for_error(error, response);
      });
  server->set_error_handler(httplib::Server::HandlerWithResponse(plain_error));

  add_tool_routes(*server);
  add_connection_routes(*server);
  add_request_routes(*server);
  add_polling_routes(*server);
  add_workspace_routes(*server);
  add_search_and_log_routes(*server);
  add_simulator_routes(*server);
  add_plant_routes(*server);
  add_map_routes(*server);
  add_plan_routes(*server);

  // Page routes last: the library tries routes in the order they were added.
  auto pages = std::make_shared<const PageFiles>(web_dir);
  server->Get("/(.*)", [pages](const httplib::Request& request, httplib::Response& response) {
    pages->serve(request.matches[1].str(), response);
  });
  return server;
}

}  // namespace tolvane::api
