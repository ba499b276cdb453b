#pragma once
// Links to one page for each row of a long list (every order of the order
// list to its page), as the URL map builds them: built once, with each id
// put in its place (see nav::IdUrls).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/core/nav.h"

namespace app {

class IdLinks {
 public:
  // Links to `endpoint` with the argument `id_name` set to the id and
  // `values` after it; within a request of the application.
  IdLinks(std::string endpoint, std::string id_name, std::vector<std::pair<std::string, std::string>> values = {});
  std::string operator()(std::int64_t id) const { return urls_(id); }

 private:
  nav::IdUrls urls_;
};

}  // namespace app
