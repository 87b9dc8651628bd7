#pragma once

// Route groups of the JSON interface, each registered under PREFIX by create_app.

namespace httplib {
class Server;
}

namespace tolvane::api {

// /crc and /decode: frame tools that need no connection.
void add_tool_routes(httplib::Server& server);

// /ports, /connect, /disconnect, /timing, /state, /quit: the connection and following it.
void add_connection_routes(httplib::Server& server);

// /read, /write, /identify, /raw: one-shot work on the line.
void add_request_routes(httplib::Server& server);

// /blocks, /polling, /blocks/<block_id>/read, /record/*: polling and recording.
void add_polling_routes(httplib::Server& server);

// /workspace, /file/save, /file/open: the page's saved setup and files through the window.
void add_workspace_routes(httplib::Server& server);

// /scan, /scan/stop, /scan/clear, /log/*, /stats/reset: searches, the traffic log, counters.
void add_search_and_log_routes(httplib::Server& server);

// /maps/*, /devices: register maps and the slaves they are bound to.
void add_map_routes(httplib::Server& server);

// /sim/*: the slave simulator.
void add_simulator_routes(httplib::Server& server);

// /sim/plant/*: the simulated plant's servers, devices, tables and generators.
void add_plant_routes(httplib::Server& server);

// /run/*, /plans/*: test runs of plans and the plans kept in the workspace.
void add_plan_routes(httplib::Server& server);

}  // namespace tolvane::api
