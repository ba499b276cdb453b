#pragma once
// The shop's list of payment methods: six built-in methods and the methods
// the shop adds itself, each with a label, an active switch and, for added
// methods, a pickup mark and a note. The whole list is one JSON setting;
// every call reads it afresh, always merged with the built-in methods.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::payment_methods {

inline constexpr const char* SETTING_KEY = "payment_methods";

struct BuiltIn {
  std::string_view key;
  std::string_view label;
  std::string_view icon;
};
inline constexpr std::array<BuiltIn, 6> DEFAULTS{{
    {"cash", "Bar", "cash"},
    {"bank_transfer", "Überweisung", "bank"},
    {"paypal", "PayPal", "paypal"},
    {"card_present", "Karte vor Ort (EC/Kreditkarte)", "card"},
    {"wero", "Wero", "bank"},
    {"other", "Sonstiges", "other"},
}};

// Whether `key` is one of the six built-in keys.
bool is_default_key(std::string_view key);
// The built-in label of a key, or nothing.
std::optional<std::string_view> default_label(std::string_view key);

struct Method {
  std::string key;
  std::string label;
  bool active = true;
  bool custom = false;
  bool pickup = false;  // always false for a built-in method
  std::string note;     // always empty for a built-in method
  bool operator==(const Method&) const = default;
};

// Every method, active or not, in list order; built-in methods the stored
// list lacks follow at the end, in their fixed order.
std::vector<Method> all_methods(sql::Connection& db);
std::vector<Method> active_methods(sql::Connection& db);
bool is_active(sql::Connection& db, std::string_view key);
bool known(sql::Connection& db, std::string_view key);
// "–" for no key; the key itself when the list does not hold it.
std::string label(sql::Connection& db, std::optional<std::string_view> key);
// The symbol a page draws for a method; "other" for every added method.
std::string_view icon(std::string_view key);
// `count` new keys "custom_<n>" after the highest number registered.
std::vector<std::string> new_keys(sql::Connection& db, int count);

// One row of the settings form. Pickup and note left empty mean "not given":
// the registered values are kept.
struct Row {
  std::optional<std::string> key;
  std::optional<std::string> label;
  bool active = false;
  std::optional<bool> pickup;
  std::optional<std::string> note;
};

// Stores the edited list (without committing); refused with a German
// message, storing nothing, when a label repeats or no method would stay
// active. Registered methods the rows leave out are kept, switched off.
support::Outcome<> save(sql::Connection& db, const std::vector<Row>& rows,
                        const std::set<std::string>& forced_active = {});

}  // namespace app::payment_methods
