#pragma once

// The engine's web application: the JSON routes under /api/modbus and the page files, on a
// cpp-httplib server set up for a loopback desktop engine.

#include <filesystem>
#include <memory>

#include <httplib.h>

namespace tolvane::api {

inline constexpr int WORKER_THREADS = 8;

// A configured server that is not yet bound. Requests are served on its 8 workers; the
// routes do their own locking. `web_dir` holds index.html and assets/.
std::unique_ptr<httplib::Server> create_app(const std::filesystem::path& web_dir);

}  // namespace tolvane::api
