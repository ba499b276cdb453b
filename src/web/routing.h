// URL rules in the manner of Werkzeug: "/<int:order_id>/dateien/<path:filename>".
// Converters: default (one path segment), string, int (digits), path (one
// or more segments). Static rules win over dynamic ones segment by segment;
// a rule ending in "/" that is asked for without it redirects there; GET
// rules answer HEAD; every path answers OPTIONS with the allowed methods.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

namespace web {

class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Values for building a URL: in order, a key may repeat (it then becomes
// a repeated query argument).
struct UrlValue {
  std::string text;
  UrlValue(std::string value) : text(std::move(value)) {}
  UrlValue(const char* value) : text(value) {}
  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)UrlValue(T value) : text(std::to_string(value)) {}
};

class UrlValues {
 public:
  UrlValues() = default;
  UrlValues(std::initializer_list<std::pair<std::string, UrlValue>> items) {
    for (const auto& [key, value] : items) items_.emplace_back(key, value.text);
  }
  void add(std::string key, UrlValue value) { items_.emplace_back(std::move(key), std::move(value.text)); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  std::optional<std::string> get(const std::string& key) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Rule {
 public:
  Rule(std::string rule, std::string endpoint, std::set<std::string> methods);

  const std::string& rule() const { return rule_; }
  const std::string& endpoint() const { return endpoint_; }
  // Upper case, HEAD added when GET is present, OPTIONS added.
  const std::set<std::string>& methods() const { return methods_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  friend class Map;
  struct Part {
    bool dynamic = false;
    std::string text;       // static text or argument name
    std::string converter;  // "default", "string", "int", "path"
  };
  std::string rule_;
  std::string endpoint_;
  std::set<std::string> methods_;
  std::vector<Part> parts_;  // one per segment; a trailing "/" makes a final empty static part
  std::vector<std::string> arguments_;
  std::vector<int> weights_;  // ordering key
  size_t index_ = 0;          // registration order
  bool has_path_ = false;     // a "path" argument takes one or more segments

  // A cheap look at the segment count, so that a path is tried in full only
  // against the rules it could be (the first segment is already looked up in
  // the map's index).
  bool could_match(const std::vector<std::string>& segments) const;

  bool match(const std::vector<std::string>& segments, std::map<std::string, std::string>& args) const;
  bool match_from(const std::vector<std::string>& segments, size_t part, size_t segment,
                  std::map<std::string, std::string>& args) const;
};

struct MatchResult {
  const Rule* rule = nullptr;
  std::map<std::string, std::string> args;
};

class Map {
 public:
  // Throws std::invalid_argument for a malformed rule.
  void add(Rule rule);
  // Matches a decoded path. Throws NotFound, MethodNotAllowed (with the
  // allowed methods) or RequestRedirect (the path with "/" added, keeping
  // `query_string`, after `url_base` such as "http://localhost").
  MatchResult match(const std::string& path, const std::string& method, const std::string& query_string = {},
                    const std::string& url_base = {}) const;
  // The methods the path allows (empty when no rule matches it).
  std::set<std::string> allowed_methods(const std::string& path) const;
  // Builds the path of `endpoint` with `values`; values that no argument
  // takes become query arguments; "_anchor" becomes the fragment. Picks the
  // first rule of the endpoint whose arguments are all given. Throws BuildError.
  std::string build(const std::string& endpoint, const UrlValues& values) const;
  bool has_endpoint(const std::string& endpoint) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;    // registration order
  std::vector<size_t> order_;  // match order (indices into rules_)
  std::multimap<std::string, size_t> by_endpoint_;
  // The rules a path may match, in match order, by its first segment: those
  // whose first segment is that text and those that take any first segment.
  std::unordered_map<std::string, std::vector<size_t>> by_first_;
  std::vector<size_t> any_first_;

  const std::vector<size_t>& candidates(const std::vector<std::string>& segments) const;
};

// Splits "/a/b/" into {"a", "b", ""}; "/" into {""}.
std::vector<std::string> split_path(const std::string& path);

}  // namespace web
