// chanlog view as a whole: the server started, its address announced (and opened in the user's
// browser when asked), served until SIGINT or SIGTERM, then stopped cleanly: requests in flight
// finish, summaries being built are given up and leave nothing behind.
#pragma once

#include <functional>
#include <string>

#include "view/server.h"

namespace chanlog::view {

// `announce` receives the address once the port is bound. Throws chanlog::error when the
// server cannot start.
void run_viewer(const server_options& options, bool open_in_browser,
                const std::function<void(const std::string& address)>& announce);

}  // namespace chanlog::view
