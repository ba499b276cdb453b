/*
 * Reads and writes the shop's payment list, kept as JSON text in one setting. Reading goes through
 * `all_methods`, which turns the stored array into checked records and fills in absent built-in
 * methods; the lookups for labels, activity and new keys build on it. Writing goes through `save`,
 * which compares the form rows with the list as registered before and replaces the whole setting
 * at once. No state is kept between calls, so each lookup parses the setting again.
 */
#include "app/payment_methods.h"

#include <algorithm>
#include <map>

#include "app/db/connection.h"
#include "support/json.h"
#include "support/text.h"

namespace app::payment_methods {

namespace json = support::json;

namespace {

std::string stripped(std::string_view text) {
  return std::string(support::text::strip(text));
}

// The text of a stored member, trimmed; empty when its truth value is false.
std::string member_text(const json::Value& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !json::truthy(*it)) return {};
  return stripped(json::str(*it));
}

// Decimal numbers of any length, kept as text without leading zeros, so
// that a hand-edited key with thirty digits neither overflows nor repeats.
std::string without_leading_zeros(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// Longer means larger only because both sides come without leading zeros: "9" sorts before "10" by
// length, and digits are compared only at equal length.
bool decimal_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Adds one as on paper, from the last digit: "129" becomes "130". When every digit was a nine, the
// loop runs out and a leading 1 is added, so "99" becomes "100".
std::string decimal_increment(std::string n) {
  for (std::size_t i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  return "1" + n;
}

// The highest number among the added methods' keys ("0" when none).
std::string highest_number(const std::vector<Method>& methods) {
  // Only the part after the last underscore counts, or the whole key if it has none. "custom_007"
  // gives "7", while "custom_a1" is skipped because its tail is not all digits.
  std::string start = "0";
  for (const Method& m : methods) {
    if (!m.custom) continue;
    const auto underscore = m.key.rfind('_');
    const std::string_view tail =
        underscore == std::string::npos ? std::string_view(m.key) : std::string_view(m.key).substr(underscore + 1);
    if (tail.empty() || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string value = without_leading_zeros(tail);
    if (decimal_less(start, value)) start = value;
  }
  return start;
}

// Empty text, broken JSON and JSON that is no array all end as an empty array, so the caller falls
// back to the built-in methods instead of failing.
json::Value parsed_list(sql::Connection& db) {
  const std::string text = db::get_setting(db, SETTING_KEY).value_or("");
  try {
    json::Value value = json::parse(text.empty() ? "[]" : text);
    if (value.is_array()) return value;
  } catch (const json::ParseError&) {
  }
  return json::Value::array();
}

}  // namespace

bool is_default_key(std::string_view key) {
  return std::any_of(DEFAULTS.begin(), DEFAULTS.end(), [&](const BuiltIn& b) { return b.key == key; });
}

std::optional<std::string_view> default_label(std::string_view key) {
  for (const BuiltIn& b : DEFAULTS)
    if (b.key == key) return b.label;
  return std::nullopt;
}

std::vector<Method> all_methods(sql::Connection& db) {
  std::vector<Method> out;
  std::set<std::string> seen;
  for (const json::Value& element : parsed_list(db)) {
    // A hand-edited list may hold other values: only objects are methods.
    if (!element.is_object()) continue;
    const std::string key = member_text(element, "key");
    // The first entry of a key wins; later ones with the same key are dropped.
    if (key.empty() || !seen.insert(key).second) continue;
    Method m;
    m.key = key;
    m.custom = !is_default_key(key);
    const auto label_it = element.find("label");
    if (label_it != element.end() && json::truthy(*label_it))
      m.label = stripped(json::str(*label_it));
    else
      m.label = stripped(default_label(key).value_or(key));
    const auto active_it = element.find("active");
    // An entry without the member counts as active; only a stored false value switches it off.
    m.active = active_it == element.end() || json::truthy(*active_it);
    if (m.custom) {
      const auto pickup_it = element.find("pickup");
      m.pickup = pickup_it != element.end() && json::truthy(*pickup_it);
      m.note = member_text(element, "note");
    }
    out.push_back(std::move(m));
  }
  // `seen` holds the stored keys, so a built-in method that was stored as inactive is not added
  // again as active.
  for (const BuiltIn& b : DEFAULTS) {
    if (seen.count(std::string(b.key))) continue;
    out.push_back(Method{std::string(b.key), std::string(b.label), true, false, false, ""});
  }
  return out;
}

std::vector<Method> active_methods(sql::Connection& db) {
  std::vector<Method> out;
  for (Method& m : all_methods(db))
    if (m.active) out.push_back(std::move(m));
  return out;
}

bool is_active(sql::Connection& db, std::string_view key) {
  const auto methods = active_methods(db);
  return std::any_of(methods.begin(), methods.end(), [&](const Method& m) { return m.key == key; });
}

bool known(sql::Connection& db, std::string_view key) {
  const auto methods = all_methods(db);
  return std::any_of(methods.begin(), methods.end(), [&](const Method& m) { return m.key == key; });
}

// Inactive methods are searched too, so a method keeps its label after being switched off.
std::string label(sql::Connection& db, std::optional<std::string_view> key) {
  if (!key || key->empty()) return "–";
  for (const Method& m : all_methods(db))
    if (m.key == *key) return m.label;
  return std::string(default_label(*key).value_or(*key));
}

std::string_view icon(std::string_view key) {
  for (const BuiltIn& b : DEFAULTS)
    if (b.key == key) return b.icon;
  return "other";
}

// Nothing is reserved: with 3 as the highest number, a count of 2 gives custom_4 and custom_5, and
// gives them again until a list with them is saved.
std::vector<std::string> new_keys(sql::Connection& db, int count) {
  std::vector<std::string> keys;
  std::string n = highest_number(all_methods(db));
  for (int i = 0; i < count; ++i) {
    n = decimal_increment(n);
    keys.push_back("custom_" + n);
  }
  return keys;
}

support::Outcome<> save(sql::Connection& db, const std::vector<Row>& rows, const std::set<std::string>& forced_active) {
  const std::vector<Method> previous = all_methods(db);
  std::map<std::string, const Method*> prev_by_key;
  // The map points into `previous`, which must stay unchanged and alive until the end of the call.
  for (const Method& m : previous) prev_by_key[m.key] = &m;
  std::string counter = highest_number(previous);

  json::Value result = json::Value::array();
  std::set<std::string> seen_keys;
  std::set<std::string> labels;
  bool any_active = false;
  for (const Row& row : rows) {
    std::string key = stripped(row.key.value_or(""));
    std::string label_text = stripped(row.label.value_or(""));
    if (label_text.empty()) {
      // A row with neither key nor label is an empty form line. With a key alone, the method keeps
      // its registered label.
      if (key.empty()) continue;
      const auto prev = prev_by_key.find(key);
      label_text = prev != prev_by_key.end() ? prev->second->label : std::string(default_label(key).value_or(key));
    }
    const std::string folded = support::text::lower(label_text);
    // Compared in lower case, so "Bar" and "bar" collide. This runs before the key check below: a
    // row repeated with the same label is refused, not skipped.
    if (labels.count(folded))
      return support::Outcome<>::refused("Die Zahlungsart „" + label_text + "“ steht doppelt in der Liste.");
    labels.insert(folded);
    if (key.empty()) {
      counter = decimal_increment(counter);
      key = "custom_" + counter;
    }
    // A key repeated under another label is dropped without a message; the first row stands.
    if (!seen_keys.insert(key).second) continue;

    json::Value entry = json::Value::object();
    entry["key"] = key;
    entry["label"] = label_text;
    const bool active = row.active || forced_active.count(key) > 0;
    entry["active"] = active;
    any_active = any_active || active;
    if (!is_default_key(key)) {
      const auto prev = prev_by_key.find(key);
      const Method* p = prev != prev_by_key.end() ? prev->second : nullptr;
      // An absent value takes over the registered one, whereas a given false or empty note
      // replaces it. A new method without either starts with no pickup mark and an empty note.
      entry["pickup"] = row.pickup ? *row.pickup : (p && p->pickup);
      entry["note"] = row.note ? stripped(*row.note) : (p ? p->note : std::string());
    }
    result.push_back(std::move(entry));
  }
  // `previous` includes the built-in methods, so those left out of the rows are also written, as
  // inactive, and `all_methods` does not bring them back as active.
  for (const Method& m : previous) {
    if (seen_keys.count(m.key)) continue;
    json::Value entry = json::Value::object();
    entry["key"] = m.key;
    entry["label"] = m.label;
    entry["active"] = false;
    if (m.custom) {
      entry["pickup"] = m.pickup;
      entry["note"] = m.note;
    }
    result.push_back(std::move(entry));
  }
  // Only submitted rows can satisfy this, since methods carried over above are switched off.
  if (!any_active) return support::Outcome<>::refused("Mindestens eine Zahlungsart muss aktiv bleiben.");
  db::set_setting(db, SETTING_KEY, json::dumps(result, json::DumpOptions::unicode()));
  return support::Outcome<>::ok({});
}

}  // namespace app::payment_methods
