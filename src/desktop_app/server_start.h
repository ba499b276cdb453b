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

// The workers of a full start, in the order in which they start. The instance
// lock goes first so that every later worker and the first request know whether
// this process holds the data folder.
void _start_workers(web::Application& app, bool share_on_lan);

// Creates the application, reads the LAN switch and a finished data-folder move,
// starts the workers and serves on host:port ("0.0.0.0" with LAN sharing).
std::unique_ptr<RunningServer> _start_server(const std::string& host, int port);

}  // namespace desktop_app
