/*
 * Keeps header fields in one vector in the order they were added and finds them by linear scan.
 * Names are compared through iequals(), so case never matters for a lookup, while each field keeps
 * the spelling it was stored with. Lookups return copies, so a result outlives later changes to
 * the list.
 */
#include "web/headers.h"

#include <algorithm>
#include <cctype>

namespace web {

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts keep bytes above 0x7f from reaching std::tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  auto value = get(name);
  // A field present with an empty value yields the empty string, not `fallback`.
  return value ? *value : std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) values.push_back(v);
  return values;
}

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position and spelling, later ones go: set("b", "9") on a:1, B:2, b:4
  // leaves a:1, B:9.
  it->second = std::move(value);
  items_.erase(std::remove_if(std::next(it), items_.end(), [&](const Item& i) { return iequals(i.first, name); }),
               items_.end());
}

void Headers::setdefault(std::string_view name, std::string value) {
  if (!contains(name)) items_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); }),
               items_.end());
}

}  // namespace web
