/*
 * Maps request paths to registered rules and builds paths back from endpoint names. A Rule parses
 * its pattern once into one Part per segment, with a parallel list of weights. Map::add sorts the
 * rules by these weights and indexes them by first segment; Map::match then tries the candidates
 * in that order and reports failures and redirects as exceptions. Map::build goes the other way,
 * trying the rules of an endpoint in registration order. All rules should be added before matching
 * starts, since a MatchResult points into the map's rule vector, which a later add may move.
 */
#include "web/routing.h"

#include <algorithm>
#include <cctype>

#include "web/errors.h"
#include "web/request.h"

namespace web {

namespace {

// Characters left as they are in built paths and fragments.
constexpr std::string_view kPathSafe = "!$'()*+,/:;";

// Lower weights are tried first, and static text has 0. So "/orders/new" comes before
// "/orders/<int:id>", which comes before "/orders/<name>".
int converter_weight(const std::string& converter) {
  if (converter == "int") return 1;
  if (converter == "path") return 3;
  return 2;
}

bool is_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number typed as decimal text (white space at both ends, a sign,
// single underscores between digits), as text without leading zeros.
std::optional<std::string> canonical_int(std::string text) {
  // Most values are written as they are meant: digits without a leading zero.
  if (all_digits(text) && (text.size() == 1 || text[0] != '0')) return text;
  auto not_space = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  // base() of the reverse iterator points just past the last non-space character, so only the
  // white space at the end goes.
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  std::string sign;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '-') sign = "-";
    text.erase(0, 1);
  }
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops an underscore only between two digits: "1_000" becomes "1000". In "1__0" or "_1" it is
    // kept, and the digit check below then rejects the text.
    if (text[i] == '_' && i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])))
      continue;
    digits += text[i];
  }
  if (!all_digits(digits)) return std::nullopt;
  size_t first = digits.find_first_not_of('0');
  // Only zeros were given, so the sign is dropped too: "-00" becomes "0", while "-007" becomes
  // "-7".
  if (first == std::string::npos) return "0";
  return sign + digits.substr(first);
}

}  // namespace

std::optional<std::string> UrlValues::get(const std::string& key) const {
  // The first entry wins when a key repeats.
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  // Skips one leading slash only. The result has at least one element even for an empty path,
  // which Map::match relies on when it calls back(). Doubled slashes give empty segments: "/a//b"
  // becomes "a", "", "b".
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      segments.push_back(path.substr(start));
      break;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

Rule::Rule(std::string rule, std::string endpoint, std::set<std::string> methods)
    : rule_(std::move(rule)), endpoint_(std::move(endpoint)) {
  if (rule_.empty() || rule_[0] != '/') throw std::invalid_argument("URL rule must start with '/': " + rule_);
  if (methods.empty()) methods = {"GET"};
  // Iterates over copies, because the elements of a set cannot be changed in place.
  for (auto m : methods) {
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
    methods_.insert(m);
  }
  if (methods_.count("GET")) methods_.insert("HEAD");
  methods_.insert("OPTIONS");
  for (const auto& segment : split_path(rule_)) {
    Part part;
    if (!segment.empty() && segment.front() == '<') {
      // A lone "<" ends up here as well, since its last character is not ">". The substr below can
      // therefore count on both brackets being there.
      if (segment.back() != '>')
        throw std::invalid_argument("URL rule: a placeholder must fill its whole segment: " + rule_);
      std::string inner = segment.substr(1, segment.size() - 2);
      size_t colon = inner.find(':');
      part.dynamic = true;
      if (colon == std::string::npos) {
        part.converter = "default";
        part.text = inner;
      } else {
        part.converter = inner.substr(0, colon);
        part.text = inner.substr(colon + 1);
      }
      if (part.converter != "default" && part.converter != "string" && part.converter != "int" &&
          part.converter != "path")
        throw std::invalid_argument("URL rule: unknown converter '" + part.converter + "': " + rule_);
      if (!is_identifier(part.text)) throw std::invalid_argument("URL rule: bad argument name: " + rule_);
      // Matched values are stored in a map by argument name, so a second argument of the same name
      // would overwrite the first.
      if (std::find(arguments_.begin(), arguments_.end(), part.text) != arguments_.end())
        throw std::invalid_argument("URL rule: argument named twice: " + rule_);
      arguments_.push_back(part.text);
      weights_.push_back(converter_weight(part.converter));
    } else {
      if (segment.find_first_of("<>") != std::string::npos)
        throw std::invalid_argument("URL rule: a placeholder must fill its whole segment: " + rule_);
      part.text = segment;
      // Each branch adds exactly one weight, so weights_[i] belongs to parts_[i]. arguments_ has
      // entries for placeholders only and does not line up with them.
      weights_.push_back(0);
    }
    parts_.push_back(std::move(part));
  }
}

bool Rule::could_match(const std::vector<std::string>& segments) const {
  // Each part takes exactly one segment, except that a path part may take more. With
  // "/files/<path:name>" two or more segments are possible. has_path_ is set by Map::add, so the
  // answer holds only for rules in a map.
  return has_path_ ? segments.size() >= parts_.size() : segments.size() == parts_.size();
}

bool Rule::match(const std::vector<std::string>& segments, std::map<std::string, std::string>& args) const {
  // Removes the values of a rule that matched before but did not allow the method.
  args.clear();
  return match_from(segments, 0, 0, args);
}

// Matches parts from `part` on against segments from `segment` on, and succeeds only if both run
// out together. Arguments are stored on the way back, after the rest has matched, so a failed
// attempt leaves none behind.
bool Rule::match_from(const std::vector<std::string>& segments, size_t part, size_t segment,
                      std::map<std::string, std::string>& args) const {
  if (part == parts_.size()) return segment == segments.size();
  if (segment >= segments.size()) return false;
  const Part& p = parts_[part];
  const std::string& s = segments[segment];
  if (!p.dynamic) return s == p.text && match_from(segments, part + 1, segment + 1, args);
  if (p.converter == "path") {
    if (s.empty()) return false;
    // Non-greedy: the fewest segments that let the rest match.
    std::string value = s;
    // For "/<path:p>/edit" and "/a/b/edit", the value "a" fails because "b" is not "edit"; then
    // "a/b" lets the rest match. `end` may reach the segment count, so that a path part can be the
    // last one.
    for (size_t end = segment + 1; end <= segments.size(); ++end) {
      if (end > segment + 1) value += "/" + segments[end - 1];
      if (match_from(segments, part + 1, end, args)) {
        args[p.text] = value;
        return true;
      }
    }
    return false;
  }
  if (s.empty()) return false;
  if (p.converter == "int") {
    // Stricter than canonical_int, which also takes signs, underscores and white space. In a
    // request it is left with leading zeros only, so "007" arrives as "7".
    if (!all_digits(s)) return false;
    auto canonical = canonical_int(s);
    // Stay within what the views can hold.
    if (!canonical || canonical->size() > 18) return false;
    if (!match_from(segments, part + 1, segment + 1, args)) return false;
    args[p.text] = *canonical;
    return true;
  }
  if (!match_from(segments, part + 1, segment + 1, args)) return false;
  args[p.text] = s;
  return true;
}

void Map::add(Rule rule) {
  rule.index_ = rules_.size();
  rule.has_path_ =
      std::any_of(rule.parts_.begin(), rule.parts_.end(), [](const Rule::Part& p) { return p.converter == "path"; });
  // Equal keys in a multimap keep their insertion order, which makes build() try an endpoint's
  // rules as they were registered.
  by_endpoint_.emplace(rule.endpoint_, rules_.size());
  rules_.push_back(std::move(rule));
  order_.resize(rules_.size());
  // Starting again from registration order lets the stable sort keep it for rules of equal weight.
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [this](size_t a, size_t b) {
    const auto& wa = rules_[a].weights_;
    const auto& wb = rules_[b].weights_;
    size_t n = std::min(wa.size(), wb.size());
    for (size_t i = 0; i < n; ++i)
      if (wa[i] != wb[i]) return wa[i] < wb[i];
    // When the shared segments weigh the same, the rule with more segments goes first.
    return wa.size() > wb.size();
  });
  // Rules are added while the program starts; the index is made anew each time.
  by_first_.clear();
  any_first_.clear();
  const auto static_first = [](const Rule& r) { return !r.parts_.empty() && !r.parts_.front().dynamic; };
  // Two passes: this one creates a list for each static first segment, so that the next can append
  // a rule with a dynamic first segment to all of them. Both walk order_, which puts the lists in
  // match order.
  for (size_t index : order_)
    if (static_first(rules_[index])) by_first_.try_emplace(rules_[index].parts_.front().text);
  for (size_t index : order_) {
    const Rule& r = rules_[index];
    if (static_first(r)) {
      by_first_[r.parts_.front().text].push_back(index);
    } else {
      any_first_.push_back(index);
      for (auto& [first, list] : by_first_) list.push_back(index);
    }
  }
}

const std::vector<size_t>& Map::candidates(const std::vector<std::string>& segments) const {
  if (segments.empty()) return order_;
  const auto it = by_first_.find(segments.front());
  // For an unknown first segment only rules that begin with a placeholder can match. The reference
  // is to a member of the map and must not be used after another add().
  return it == by_first_.end() ? any_first_ : it->second;
}

MatchResult Map::match(const std::string& path, const std::string& method, const std::string& query_string,
                       const std::string& url_base) const {
  auto segments = split_path(path);
  std::set<std::string> allowed;
  MatchResult result;
  for (size_t index : candidates(segments)) {
    const Rule& rule = rules_[index];
    if (!rule.could_match(segments) || !rule.match(segments, result.args)) continue;
    // methods_ holds upper-case names and `method` is compared as it comes, so the caller passes
    // it in upper case.
    if (rule.methods_.count(method)) {
      result.rule = &rule;
      return result;
    }
    // The path fits but the method does not. The search goes on, since a later rule may take the
    // method; otherwise the exception lists the methods of all the rules that fitted.
    allowed.insert(rule.methods_.begin(), rule.methods_.end());
  }
  if (!allowed.empty()) throw MethodNotAllowed(std::vector<std::string>(allowed.begin(), allowed.end()));
  // A rule that ends in "/" answers its path without the slash by a redirect.
  if (segments.back() != "") {
    auto with_slash = segments;
    with_slash.push_back("");
    std::map<std::string, std::string> args;
    for (size_t index : candidates(with_slash)) {
      if (rules_[index].could_match(with_slash) && rules_[index].match(with_slash, args)) {
        // `path` is already decoded, so it is encoded again for the target. The query string is
        // appended as it was given. The request's method plays no part in this redirect.
        std::string target = url_base + percent_encode(path, kPathSafe) + "/";
        if (!query_string.empty()) target += "?" + query_string;
        throw RequestRedirect(target);
      }
    }
  }
  throw NotFound();
}

std::set<std::string> Map::allowed_methods(const std::string& path) const {
  auto segments = split_path(path);
  std::set<std::string> allowed;
  std::map<std::string, std::string> args;
  // Goes through all rules instead of stopping at the first match, because several may share a
  // path with different methods.
  for (const Rule& rule : rules_)
    if (rule.match(segments, args)) allowed.insert(rule.methods_.begin(), rule.methods_.end());
  return allowed;
}

bool Map::has_endpoint(const std::string& endpoint) const {
  return by_endpoint_.count(endpoint) != 0;
}

std::string Map::build(const std::string& endpoint, const UrlValues& values) const {
  auto [first, last] = by_endpoint_.equal_range(endpoint);
  if (first == last) throw BuildError("Could not build url for endpoint '" + endpoint + "'");
  const std::string* anchor = nullptr;
  std::vector<const std::pair<std::string, std::string>*> given;
  given.reserve(values.items().size());
  for (const auto& item : values.items()) {
    // The anchor is kept apart so that it ends up neither as an argument nor in the query. If
    // given more than once, the last one counts.
    if (item.first == "_anchor")
      anchor = &item.second;
    else
      given.push_back(&item);
  }
  auto find = [&](const std::string& key) -> const std::string* {
    for (const auto* item : given)
      if (item->first == key) return &item->second;
    return nullptr;
  };
  for (auto it = first; it != last; ++it) {
    const Rule& rule = rules_[it->second];
    // A rule without arguments is always suitable. If "/orders" is registered before
    // "/orders/<int:id>" for one endpoint, id=5 therefore builds "/orders?id=5".
    bool suitable = std::all_of(rule.arguments_.begin(), rule.arguments_.end(),
                                [&](const std::string& a) { return find(a) != nullptr; });
    if (!suitable) continue;
    std::string path;
    for (size_t i = 0; i < rule.parts_.size(); ++i) {
      const Rule::Part& part = rule.parts_[i];
      // The slash goes before each part, so the empty last part of "/a/" produces the final slash.
      path += "/";
      if (!part.dynamic) {
        path += percent_encode(part.text, kPathSafe);
        continue;
      }
      // find() cannot return null here, as the rule was checked for all its arguments above.
      std::string value = *find(part.text);
      if (part.converter == "int") {
        auto canonical = canonical_int(value);
        if (!canonical) throw BuildError("invalid literal for int() with base 10: '" + value + "'");
        value = *canonical;
      }
      path += percent_encode(value, kPathSafe);
    }
    std::vector<std::pair<std::string, std::string>> query;
    // Leaves out each entry named like an argument. If such a key repeats, its first value is in
    // the path and the others are dropped.
    for (const auto* item : given)
      if (std::find(rule.arguments_.begin(), rule.arguments_.end(), item->first) == rule.arguments_.end())
        query.push_back(*item);
    if (!query.empty()) path += "?" + url_encode_query(query);
    if (anchor) path += "#" + percent_encode(*anchor, kPathSafe);
    return path;
  }
  std::string missing;
  // No rule was suitable, so each lacks at least one value. The message names those missing from
  // the rule registered first.
  const Rule& rule = rules_[first->second];
  for (const auto& a : rule.arguments_)
    if (!find(a)) missing += (missing.empty() ? "" : ", ") + a;
  throw BuildError("Could not build url for endpoint '" + endpoint + "'. Did you forget to specify values [" + missing +
                   "]?");
}

}  // namespace web
