// HTTP header list: ordered, names compared without regard to case,
// repeated names allowed (Set-Cookie).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Item> items) : items_(items) {}

  bool contains(std::string_view name) const;
  // The first value of `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // The first value of `name`, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback) const;
  std::vector<std::string> get_all(std::string_view name) const;
  // Replaces every value of `name` by one.
  void set(std::string_view name, std::string value);
  // Sets `name` only when it is missing.
  void setdefault(std::string_view name, std::string value);
  // Adds one more value of `name`.
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  void reserve(size_t n) { items_.reserve(n); }

  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

}  // namespace web
