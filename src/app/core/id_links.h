#pragma once
// Links to one page for each row of a long list (every order of the order
// list to its page). The URL map builds the link of one id; the others put
// their id in its place, which is what the URL map builds for them too: an
// id argument is written as its decimal digits, which encoding leaves as
// they are. Where two sample links show the id anywhere but in one place,
// each link is built by the URL map.

#include <cstdint>
#include <string>
#include <vector>

#include "web/routing.h"

namespace app {

class IdLinks {
 public:
  // Links to `endpoint` with the argument `id_name` set to the id and
  // `values` after it; within a request of the application.
  IdLinks(std::string endpoint, std::string id_name, std::vector<std::pair<std::string, std::string>> values = {});
  std::string operator()(std::int64_t id) const;

 private:
  std::string build(std::int64_t id) const;

  std::string endpoint_, id_name_;
  std::vector<std::pair<std::string, std::string>> values_;
  bool spliced_ = false;
  std::string before_, after_;  // the link around the id, when spliced_
};

}  // namespace app
