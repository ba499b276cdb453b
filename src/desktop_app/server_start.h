#pragma once
// Full start: the application, the background workers in their fixed order and
// the HTTP server on its own thread.

#include <memory>
#include <string>

#include "web/app.h"
#include "web/server.h"

namespace desktop_app {

// The running program: the application and its server; stop() ends the serve loop.
struct RunningServer {
  std::unique_ptr<web::Application> app;
  std::unique_ptr<web::Server> server;
  std::string bind_address;
  int port = 0;
  void shutdown();
};

// Creates the application, reads the LAN switch and a finished data-folder move,
// starts the workers and serves on host:port ("0.0.0.0" with LAN sharing).
std::unique_ptr<RunningServer> _start_server(const std::string& host, int port);

}  // namespace desktop_app
