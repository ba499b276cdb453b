#include "app/core/id_links.h"

#include <exception>

#include "web/app.h"

namespace app {

IdLinks::IdLinks(std::string endpoint, std::string id_name, std::vector<std::pair<std::string, std::string>> values)
    : endpoint_(std::move(endpoint)), id_name_(std::move(id_name)), values_(std::move(values)) {
  const std::string one = build(1), two = build(2);
  if (one.size() != two.size()) return;
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < one.size(); ++i)
    if (one[i] != two[i]) {
      if (at != std::string::npos) return;
      at = i;
    }
  if (at == std::string::npos || one[at] != '1' || two[at] != '2') return;
  before_ = one.substr(0, at);
  after_ = one.substr(at + 1);
  // A long and a negative id as well, or every link from the URL map.
  try {
    for (const std::int64_t sample : {std::int64_t{9876543210}, std::int64_t{-7}})
      if (build(sample) != before_ + std::to_string(sample) + after_) return;
  } catch (const std::exception&) {
    return;
  }
  spliced_ = true;
}

std::string IdLinks::build(std::int64_t id) const {
  web::UrlValues values;
  values.add(id_name_, id);
  for (const auto& [key, value] : values_) values.add(key, value);
  return web::url_for(endpoint_, values);
}

std::string IdLinks::operator()(std::int64_t id) const {
  if (!spliced_) return build(id);
  std::string link;
  const std::string digits = std::to_string(id);
  link.reserve(before_.size() + digits.size() + after_.size());
  link.append(before_).append(digits).append(after_);
  return link;
}

}  // namespace app
