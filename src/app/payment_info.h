#pragma once
// How the shop tells its customers to pay: the payment details (methods
// named in offers and invoices, default choice, bank account with IBAN check,
// PayPal Me link, Wero contact), which methods may be offered and which are
// paid at pickup, the payment choice of an order, and the instruction blocks
// that offers, invoices and their mails print. Reads only settings; writes
// only in `save`, never committing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/payment_methods.h"
#include "jinja/value.h"
#include "support/json.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::payment_info {

// Payment-choice values: all enabled methods, the card payment link.
inline constexpr std::string_view ALL = "all";
// How the choice "all" is named on the pages.
inline constexpr std::string_view ALL_LABEL = "Alle angebotenen Zahlungsarten";
inline constexpr std::string_view STRIPE = "stripe";

inline constexpr const char* METHODS_KEY = "payment_info_methods";
inline constexpr const char* DEFAULT_KEY = "payment_info_default";
inline constexpr const char* DEFAULT_EXPLICIT_KEY = "payment_info_default_explicit";
inline constexpr const char* HOLDER_KEY = "bank_account_holder";
inline constexpr const char* IBAN_KEY = "bank_iban";
inline constexpr const char* BIC_KEY = "bank_bic";
inline constexpr const char* BANK_NAME_KEY = "bank_name";
inline constexpr const char* PAYPAL_KEY = "paypal_address";
inline constexpr const char* WERO_KEY = "wero_contact";

// Built-in methods paid at pickup, and methods never offered to customers.
inline constexpr std::string_view PICKUP_KEYS[] = {"cash", "card_present"};
inline constexpr std::string_view INTERNAL_KEYS[] = {"other"};
// Customer-facing labels that replace the list's label.
inline constexpr std::pair<std::string_view, std::string_view> CHOICE_LABELS[] = {{"cash", "Barzahlung bei Abholung"}};

// PayPal Me: the service's hosts, the base of pay links and its name in messages.
inline constexpr std::string_view PAYPAL_ME_HOST = "paypal.me";
inline constexpr std::string_view PAYPAL_MAIN_HOST = "paypal.com";
inline constexpr std::string_view PAYPAL_PAY_BASE = "https://paypal.me/";
inline constexpr std::string_view PAYPAL_SERVICE_NAME = "PayPal.Me";

bool is_internal(std::string_view key);

// ---- details record ----

struct Details {
  std::vector<std::string> enabled;
  std::string default_choice = std::string(ALL);
  std::string holder;
  std::string iban;  // in groups of four
  std::string bic;
  std::string bank;
  std::string paypal;
  std::string wero;
  jinja::Value to_value() const;
};

std::string normalize_iban(std::optional<std::string_view> value);
std::string format_iban(std::optional<std::string_view> value);
bool valid_iban(std::optional<std::string_view> value);
// The PayPal Me name of a link as users type it, or nothing.
std::optional<std::string> paypal_me_name(std::optional<std::string_view> value);
// The pay link of the name with the amount ("…/12.50EUR"), or nothing.
std::optional<std::string> paypal_pay_link(std::optional<std::string_view> paypal_value, std::optional<double> amount);

// The program's one QR helper: `data` as a QR code of the smallest version
// that holds it, error correction level M, 10 pixels per module, a quiet
// zone of one module, black on white, in a PNG data address
// ("data:image/png;base64,..."). Throws std::runtime_error when the data do
// not fit into any QR code.
std::string _qr_data_uri(std::string_view data);
// The name under which offers and payment links ask for it.
inline std::string qr_code_data_uri(std::string_view data) {
  return _qr_data_uri(data);
}

// The stored list of enabled keys, items unchecked (empty when unreadable).
std::vector<support::json::Value> stored_enabled_methods(sql::Connection& db);

// What `get` needs of an order: whether it is shipped, and its type when
// the record has that field at all.
struct OrderFacts {
  std::optional<std::string> shipping_method;
  bool has_order_type = false;
  std::optional<std::string> order_type;
  // The order's stored payment choice and whether its offer was sent
  // (read only when a choice is stored).
  bool has_choice_column = false;
  std::optional<std::string> offer_payment_choice;
  bool offer_sent = false;

  static OrderFacts of(const sql::Row& order);
};

// The details record; with an order, pickup methods drop out for shipped
// and digital orders.
Details get(sql::Connection& db, const OrderFacts* order = nullptr);

// ---- offerable methods and labels ----

bool cash_possible(const OrderFacts* order);
// The list's methods without the internal ones; `pickup` true also for the
// built-in pickup methods.
std::vector<payment_methods::Method> offerable(sql::Connection& db);
// Whether paying by this key or choice happens at pickup.
bool is_pickup(sql::Connection& db, std::optional<std::string_view> key);
// The label under which the method is named to customers.
std::string label(sql::Connection& db, std::optional<std::string_view> key);

// ---- payment details form ----

// The posted form as `save` reads it: every value of a field in order.
using Form = std::vector<std::pair<std::string, std::string>>;
// Validates and stores the details (not committing); the German messages of
// every fault, nothing stored when there is one.
std::vector<std::string> save(sql::Connection& db, const Form& form, bool stripe_offered = false,
                              bool explicit_default = true);
bool is_configured(sql::Connection& db);

// ---- payment choice per order ----

std::vector<std::pair<std::string, std::string>> choices(sql::Connection& db, bool stripe_enabled,
                                                         const OrderFacts* order = nullptr);
std::string default_choice(sql::Connection& db, bool stripe_enabled, const OrderFacts* order = nullptr);
std::string order_choice(sql::Connection& db, const OrderFacts& order, bool stripe_enabled);
// The choices the order page offers for an order and its post takes, in
// order: "all offered methods" first while it is the order's choice (so that
// the form sent back unchanged keeps it), then every offerable method.
std::vector<std::pair<std::string, std::string>> order_choices(sql::Connection& db, const OrderFacts& order,
                                                               bool stripe_enabled);
std::vector<std::string> methods_for(sql::Connection& db, std::string_view choice, const OrderFacts* order = nullptr);

// ---- instruction blocks ----

struct Block {
  std::string key;
  std::string label;
  std::vector<std::pair<std::string, std::string>> lines;
  std::optional<std::string> text;
  bool pickup = false;
  std::string how;
  std::string note;
  bool is_paypal = false;  // only PayPal blocks carry link and qr
  std::optional<std::string> link;
  std::optional<std::string> qr;
  jinja::Value to_value() const;
};

std::vector<Block> blocks(sql::Connection& db, const std::vector<std::string>& method_keys,
                          std::optional<std::string_view> reference = std::nullopt,
                          std::optional<double> amount = std::nullopt);
jinja::Value blocks_value(const std::vector<Block>& list);
// The mail form of the blocks, HTML-safe.
jinja::Value blocks_html(const std::vector<Block>& list);
std::string methods_sentence(const std::vector<std::string>& method_keys, sql::Connection* db = nullptr);
std::string pdf_reference(sql::Connection& db, const std::vector<std::string>& method_keys);

}  // namespace app::payment_info
