#pragma once
// The cookies of a test's requests to the program over cpp-httplib, kept as
// a browser keeps them between requests (name and value only).

#include <httplib.h>

#include <map>
#include <string>

namespace e2e {

class CookieJar {
 public:
  // The Cookie header with every cookie kept so far; none before the first.
  httplib::Headers header() const {
    std::string text;
    for (const auto& [name, value] : cookies_) text += (text.empty() ? "" : "; ") + name + "=" + value;
    return text.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", text}};
  }
  // Keeps the cookies an answer sets.
  void keep(const httplib::Result& result) {
    for (const auto& [name, value] : result->headers) {
      if (name != "Set-Cookie") continue;
      const std::string pair = value.substr(0, value.find(';'));
      const auto eq = pair.find('=');
      if (eq != std::string::npos) cookies_[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }

 private:
  std::map<std::string, std::string> cookies_;
};

}  // namespace e2e
