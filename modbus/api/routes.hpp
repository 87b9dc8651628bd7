#pragma once

// Route groups of the JSON interface, each registered under PREFIX by create_app.

namespace httplib {
class Server;
}

namespace tolvane::api {

// /crc and /decode: frame tools that need no connection.
void add_tool_routes(httplib::Server& server);

}  // namespace tolvane::api
