// Servers for the load benchmark (bench/web/run.sh), on 127.0.0.1:<port>
// until stdin closes:
//
//   web_bench_server <port>                     a small JSON route, an HTML page and an
//                                               upload through the full pipeline (hooks,
//                                               session, after-hooks) of a bare application
//   web_bench_server <port> app <data folder>   the shop application itself (create_app with
//                                               the program files of this source tree)
//   web_bench_server <port> bare                cpp-httplib alone with its own thread pool
//                                               and our connection settings, answering
//                                               /api/status with fixed JSON and serving
//                                               the program's static folder itself
#include <httplib.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/core/config.h"
#include "web/app.h"
#include "web/server.h"

namespace {

void wait_for_stdin_to_close() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

void serve_pipeline(int port) {
  web::Application app;
  app.config().secret_key = "bench-key-0123456789abcdef0123456789";
  app.before_request([](web::Request&) -> std::optional<web::Response> { return std::nullopt; });
  app.after_request([](web::Response& r) { r.headers.setdefault("X-Content-Type-Options", "nosniff"); });
  app.add_url_rule("/api/status", "api_status", [](web::Request&) {
    return web::jsonify({{"ok", true}, {"latest", 42}, {"unread", 3}, {"version", "1.86.0"}});
  });
  app.add_url_rule("/seite/<int:id>", "page", [](web::Request& r) {
    std::string html = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Auftrag " +
                       r.view_arg("id") + "</title></head><body><h1>Auftrag " + r.view_arg("id") + "</h1><ul>";
    for (int i = 0; i < 20; ++i) html += "<li>Position " + std::to_string(i) + " – Gehäuse</li>";
    html += "</ul></body></html>";
    return web::html(html);
  });
  // Multipart uploads stream to temporary files; the size shows what arrived.
  app.config().max_content_length = 2ull << 30;
  app.add_url_rule("/upload", "upload",
                   [](web::Request& r) {
                     std::string out;
                     for (const auto& [name, file] : r.files) out += name + ":" + std::to_string(file.size()) + "\n";
                     return web::text(out);
                   },
                   {"POST"});
  web::Server server(app);
  server.start("127.0.0.1", port);
  std::cout << "ready " << port << std::endl;
  wait_for_stdin_to_close();
  server.stop();
}

void serve_application(int port, const std::string& data_dir) {
  auto config = app::config::make_config(NORVELKA_BENCH_SOURCE_DIR, data_dir, std::nullopt);
  auto application = app::create_app(config);
  web::Server server(*application);
  server.start("127.0.0.1", port);
  std::cout << "ready " << port << std::endl;
  wait_for_stdin_to_close();
  server.stop();
}

void serve_bare(int port) {
  httplib::Server server;
  // The connection settings of our server, so that only the request chain
  // differs: without TCP_NODELAY Nagle's algorithm and delayed ACKs hold
  // every keep-alive answer back by some 40 ms, and cpp-httplib's own limit
  // of 5 requests per connection would have wrk reconnect all the time.
  const web::ServerOptions ours;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(ours.keep_alive_max_count);
  server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(ours.keep_alive_timeout).count());
  server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"db_connected\":true}", "application/json");
  });
  // The program's static files, as the library serves a folder by itself.
  server.set_mount_point("/static", NORVELKA_BENCH_SOURCE_DIR "/app/static");
  if (!server.bind_to_port("127.0.0.1", port)) throw std::runtime_error("port " + std::to_string(port) + " busy");
  std::thread thread([&] { server.listen_after_bind(); });
  std::cout << "ready " << port << std::endl;
  wait_for_stdin_to_close();
  server.stop();
  thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::stoi(argv[1]) : 5055;
  const std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "app" && argc > 3) {
    serve_application(port, argv[3]);
  } else if (mode == "bare") {
    serve_bare(port);
  } else if (mode.empty()) {
    serve_pipeline(port);
  } else {
    std::cerr << "usage: web_bench_server <port> [app <data folder> | bare]\n";
    return 2;
  }
}
