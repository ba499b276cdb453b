// The in-process test client: requests go straight to Application::handle,
// addressed to the host "localhost", without a socket. Redirects are not
// followed; cookies the application sets are sent back on later requests.
// Derive from it to change every request (override `open`), and install
// the class with Application::set_test_client_factory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/headers.h"
#include "web/request.h"
#include "web/response.h"

namespace web {

class Application;

struct TestFile {
  std::string field;
  std::string filename;
  std::string content;
  std::string content_type = "application/octet-stream";
};

struct TestRequest {
  std::string method = "GET";
  // Path, optionally with "?query" (percent-encoded as on the wire).
  std::string path = "/";
  // Extra query arguments, appended to those of `path`.
  MultiDict query;
  // Form fields; sent urlencoded, or multipart when there are files.
  MultiDict form;
  std::vector<TestFile> files;
  std::optional<nlohmann::json> json;
  // A raw body with its type (when neither form, files nor json is given).
  std::string body;
  std::string content_type;
  Headers headers;
  // Peer address; empty: the client's remote_addr.
  std::string remote_addr;
};

class TestClient {
 public:
  explicit TestClient(Application& app) : app_(app) {}
  virtual ~TestClient() = default;

  // Sends one request; every helper below passes through here.
  virtual Response open(TestRequest request);

  Response get(const std::string& path, Headers headers = {});
  Response head(const std::string& path, Headers headers = {});
  Response options(const std::string& path, Headers headers = {});
  Response post(const std::string& path, MultiDict form = {}, Headers headers = {});
  Response put(const std::string& path, MultiDict form = {}, Headers headers = {});
  Response patch(const std::string& path, MultiDict form = {}, Headers headers = {});
  Response del(const std::string& path, Headers headers = {});

  // Cookies kept between requests (name → value).
  std::map<std::string, std::string>& cookies() { return cookies_; }
  // The Host of the requests ("localhost").
  std::string server_name = "localhost";
  // The peer address of the requests.
  std::string remote_addr = "127.0.0.1";
  // Headers added to every request unless the request sets them.
  Headers default_headers;
  Application& app() { return app_; }

 private:
  void store_cookies(const Response& response);
  Application& app_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace web
