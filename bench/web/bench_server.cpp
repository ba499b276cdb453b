// Serves a small JSON route and a small HTML page on 127.0.0.1:<port>
// through the full pipeline (hooks, session, after-hooks) until stdin closes.
#include <iostream>
#include <string>

#include "web/app.h"
#include "web/server.h"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::stoi(argv[1]) : 5055;
  web::Application app;
  app.config().secret_key = "bench-key-0123456789abcdef0123456789";
  app.before_request([](web::Request&) -> std::optional<web::Response> { return std::nullopt; });
  app.after_request([](web::Response& r) { r.headers.setdefault("X-Content-Type-Options", "nosniff"); });
  app.add_url_rule("/api/status", "api_status", [](web::Request&) {
    return web::jsonify({{"ok", true}, {"latest", 42}, {"unread", 3}, {"version", "1.86.0"}});
  });
  app.add_url_rule("/seite/<int:id>", "page", [](web::Request& r) {
    std::string html = "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Auftrag " +
                       r.view_arg("id") + "</title></head><body><h1>Auftrag " + r.view_arg("id") +
                       "</h1><ul>";
    for (int i = 0; i < 20; ++i) html += "<li>Position " + std::to_string(i) + " – Gehäuse</li>";
    html += "</ul></body></html>";
    return web::html(html);
  });
  // Multipart uploads stream to temporary files; the size shows what arrived.
  app.config().max_content_length = 2ull << 30;
  app.add_url_rule("/upload", "upload", [](web::Request& r) {
    std::string out;
    for (const auto& [name, file] : r.files) out += name + ":" + std::to_string(file.size()) + "\n";
    return web::text(out);
  }, {"POST"});
  web::Server server(app);
  server.start("127.0.0.1", port);
  std::cout << "ready " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
}
