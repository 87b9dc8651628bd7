#include "api/app.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "api/conventions.hpp"
#include "api/error_mapping.hpp"
#include "api/guard.hpp"
#include "api/page.hpp"
#include "api/routes.hpp"

namespace tolvane::api {

namespace {

// An idle keep-alive connection holds a worker for this long; with only 8 workers a browser's
// spare connections would otherwise starve the page's own requests.
constexpr time_t KEEP_ALIVE_SECONDS = 1;
// Generous for a workspace or a pasted frame, small enough that a runaway client cannot
// exhaust memory.
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

// The library's default adds SO_REUSEPORT, which lets a second process bind a busy port
// silently. SO_REUSEADDR alone still allows a quick restart. No-delay on the listening
// socket is inherited by accepted ones: replies written in two pieces must not wait on Nagle.
void socket_options(int socket) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

httplib::Server::HandlerResponse guard(const httplib::Request& request, httplib::Response& response) {
  if (const auto refused = refusal(request)) {
    _fail(response, refused->error, 403, refused->hint);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// Error statuses the library produces itself (unknown route, bad request line) get a short
// text body; replies that routes already filled are left alone.
httplib::Server::HandlerResponse plain_error(const httplib::Request&, httplib::Response& response) {
  if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  response.set_content(response.status == 404 ? "Not found" : "Request failed (status " + std::to_string(response.status) + ").",
                       "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

std::unique_ptr<httplib::Server> create_app(const std::filesystem::path& web_dir) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server->set_socket_options(socket_options);
  server->set_tcp_nodelay(true);
  server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server->set_payload_max_length(MAX_BODY_BYTES);
  server->set_pre_routing_handler(guard);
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
  add_simulator_routes(*server);

  // Page routes last: the library tries routes in the order they were added.
  auto pages = std::make_shared<const PageFiles>(web_dir);
  server->Get("/(.*)", [pages](const httplib::Request& request, httplib::Response& response) {
    pages->serve(request.matches[1].str(), response);
  });
  return server;
}

}  // namespace tolvane::api
