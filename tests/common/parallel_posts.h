#pragma once
// The same form posted by several clients at once, as a double click or two
// open tabs send it: each post on a thread and a client of its own.

#include <string>
#include <thread>
#include <vector>

#include "web/app.h"
#include "web/testing.h"

namespace test_common {

// Posts `form` to `path` `count` times at once; the redirect target of each
// answer (empty where there was none), in the order of the posts.
inline std::vector<std::string> post_at_once(web::Application& application, const std::string& path,
                                             const web::MultiDict& form, int count) {
  std::vector<std::string> locations(static_cast<std::size_t>(count));
  std::vector<std::unique_ptr<web::TestClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(application.test_client());
  std::vector<std::thread> runs;
  for (int i = 0; i < count; ++i)
    runs.emplace_back([&, i] {
      web::TestRequest r;
      r.method = "POST";
      r.path = path;
      r.form = form;
      locations[static_cast<std::size_t>(i)] = clients[static_cast<std::size_t>(i)]->open(r).location().value_or("");
    });
  for (auto& t : runs) t.join();
  return locations;
}

}  // namespace test_common
