#pragma once

// Start-up helpers of the entry point: the port, the reachability wait and the browser.

#include <string>

namespace tolvane::app {

// The preferred port when it can be bound on 127.0.0.1, else one the system assigns.
// The probe socket is closed before the server binds the port. Throws std::runtime_error
// "No free port for the app." when neither works.
int _free_port(int preferred);

// Tries a TCP connection to 127.0.0.1:port up to `attempts` times (0.1 s connect time-out,
// 0.05 s pause after a failure). True at the first success.
bool wait_until_reachable(int port, int attempts = 50);

// Asks the desktop to open `url` in the default browser. The URL is passed as one argument,
// never through a shell. Failures are silent: the URL is printed for the user anyway.
void open_in_browser(const std::string& url);

}  // namespace tolvane::app
