/*
 * Manages the shop's payment details: checks and stores the settings form, works out how an order
 * may be paid, and renders the paying instructions as template values, HTML, sentences and PayPal
 * QR codes. The order functions start from get(), which combines the stored method keys with the
 * currently offerable methods and the facts of an order. On top of it choices() lists,
 * default_choice() picks, and order_choice() lets a stored choice go first. blocks() turns method
 * keys into instructions. The shared state is the settings, which save() writes only after its
 * checks have passed.
 */
#include "app/payment_info.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/db/connection.h"
#include "sql/row.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::payment_info {

namespace json = support::json;

namespace {

std::string stripped(std::string_view text) {
  return std::string(support::text::strip(text));
}

std::string setting_or_empty(sql::Connection& db, const char* key) {
  return db::get_setting(db, key).value_or("");
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

template <std::size_t N>
bool among(const std::string_view (&keys)[N], std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

std::optional<std::string> optional_text(const sql::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_text()) return v.as_text();
  return v.is_int() ? std::to_string(v.as_int()) : std::string();
}

const std::regex& paypal_me_pattern() {
  static const std::regex pattern(
      R"(^(?:https?://)?(?:www\.)?(?:paypal\.me|paypal\.com/paypalme)/([A-Za-z0-9_.\-]{1,64})/?$)",
      std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

}  // namespace

bool is_internal(std::string_view key) {
  return among(INTERNAL_KEYS, key);
}

// ---------------------------------------------------------------------------
// Details record
// ---------------------------------------------------------------------------

jinja::Value Details::to_value() const {
  jinja::List list;
  for (const std::string& key : enabled) list.push_back(jinja::Value(key));
  jinja::Dict d;
  d.set("enabled", jinja::Value(std::move(list)));
  d.set("default", jinja::Value(default_choice));
  d.set("holder", jinja::Value(holder));
  d.set("iban", jinja::Value(iban));
  d.set("bic", jinja::Value(bic));
  d.set("bank", jinja::Value(bank));
  d.set("paypal", jinja::Value(paypal));
  d.set("wero", jinja::Value(wero));
  return jinja::Value(std::move(d));
}

std::string normalize_iban(std::optional<std::string_view> value) {
  if (!value) return {};
  std::string out;
  // Splitting on whitespace and joining the parts removes blanks anywhere, so "de12 3456" becomes
  // "DE123456".
  for (std::string_view part : support::text::split_whitespace(*value)) out.append(part);
  return support::text::upper(out);
}

std::string format_iban(std::optional<std::string_view> value) {
  const std::string iban = normalize_iban(value);
  std::string out;
  // Groups of four: "DE12345" gives "DE12" and then "345", because append stops at the end of the
  // string.
  for (std::size_t i = 0; i < iban.size(); i += 4) {
    if (i) out += ' ';
    out.append(iban, i, 4);
  }
  return out;
}

bool valid_iban(std::optional<std::string_view> value) {
  const std::string iban = normalize_iban(value);
  static const std::regex shape(R"(^[A-Z]{2}\d{2}[A-Z0-9]{10,30}$)");
  if (!std::regex_match(iban, shape)) return false;
  // The first four characters move to the end because the ISO 7064 check expects country code and
  // check digits last; a valid number then leaves remainder 1.
  const std::string moved = iban.substr(4) + iban.substr(0, 4);
  // The numeral has up to 66 digits: its remainder is taken piecewise.
  unsigned remainder = 0;
  // The remainder stays below 97, so remainder * 10 + digit is at most 969 and cannot overflow.
  const auto feed = [&](unsigned digit) { remainder = (remainder * 10 + digit) % 97; };
  for (char c : moved) {
    if (c >= '0' && c <= '9') {
      feed(static_cast<unsigned>(c - '0'));
    } else {
      // A letter stands for two digits, A = 10 to Z = 35, fed one by one: G is 16, so from
      // remainder 96 the steps give 961 % 97 = 88 and 886 % 97 = 13, the same as 9616 % 97. The
      // shape check above lets only A to Z reach this branch.
      const unsigned v = static_cast<unsigned>(c - 'A') + 10;
      feed(v / 10);
      feed(v % 10);
    }
  }
  return remainder == 1;
}

std::optional<std::string> paypal_me_name(std::optional<std::string_view> value) {
  const std::string text = stripped(value.value_or(""));
  std::smatch m;
  if (!std::regex_match(text, m, paypal_me_pattern())) return std::nullopt;
  return m[1].str();
}

std::optional<std::string> paypal_pay_link(std::optional<std::string_view> paypal_value, std::optional<double> amount) {
  const auto name = paypal_me_name(paypal_value);
  if (!name || name->empty()) return std::nullopt;
  std::string link = std::string(PAYPAL_PAY_BASE) + *name;
  // An absent or zero amount leaves the link without one; 12.5 adds "/12.50EUR".
  if (amount && *amount != 0.0) link += "/" + support::format_fixed(*amount, 2) + "EUR";
  return link;
}

std::vector<json::Value> stored_enabled_methods(sql::Connection& db) {
  const std::string text = setting_or_empty(db, METHODS_KEY);
  try {
    // An unset setting is read as an empty list. Text that is not JSON, or JSON that is not an
    // array, ends as an empty list too, so unreadable settings switch the methods off instead of
    // raising an error.
    json::Value value = json::parse(text.empty() ? "[]" : text);
    if (value.is_array()) return std::vector<json::Value>(value.begin(), value.end());
  } catch (const json::ParseError&) {
  }
  return {};
}

OrderFacts OrderFacts::of(const sql::Row& order) {
  OrderFacts facts;
  // Each column is tested before it is read, because a query need not select it. The has_ flags
  // keep "column not selected" apart from "column is NULL", since both leave the optional without
  // a value.
  if (order.contains("shipping_method")) facts.shipping_method = optional_text(order["shipping_method"]);
  facts.has_order_type = order.contains("order_type");
  if (facts.has_order_type) facts.order_type = optional_text(order["order_type"]);
  facts.has_choice_column = order.contains("offer_payment_choice");
  if (facts.has_choice_column) facts.offer_payment_choice = optional_text(order["offer_payment_choice"]);
  facts.offer_sent = order.contains("offer_sent_at") && !order["offer_sent_at"].is_null() &&
                     !(order["offer_sent_at"].is_text() && order["offer_sent_at"].as_text().empty());
  return facts;
}

Details get(sql::Connection& db, const OrderFacts* order) {
  std::set<std::string> stored;
  for (const json::Value& v : stored_enabled_methods(db))
    if (v.is_string()) stored.insert(v.get<std::string>());
  Details d;
  const bool pickup_possible = cash_possible(order);
  // The list follows the order of offerable(), not the stored order, and stored keys that are no
  // longer offerable drop out. Pickup methods are left out for an order that cannot be paid at
  // pickup.
  for (const payment_methods::Method& m : offerable(db))
    if (stored.count(m.key) && (!m.pickup || pickup_possible)) d.enabled.push_back(m.key);
  const std::string stored_default = setting_or_empty(db, DEFAULT_KEY);
  d.default_choice = stored_default.empty() ? std::string(ALL) : stored_default;
  d.holder = setting_or_empty(db, HOLDER_KEY);
  d.iban = format_iban(setting_or_empty(db, IBAN_KEY));
  d.bic = support::text::upper(setting_or_empty(db, BIC_KEY));
  d.bank = setting_or_empty(db, BANK_NAME_KEY);
  d.paypal = setting_or_empty(db, PAYPAL_KEY);
  d.wero = setting_or_empty(db, WERO_KEY);
  return d;
}

// ---------------------------------------------------------------------------
// Offerable methods and labels
// ---------------------------------------------------------------------------

bool cash_possible(const OrderFacts* order) {
  // Without an order the question is a general one and the answer is yes. With one, a shipping
  // method rules pickup payment out first, then the type "digital"; a NULL type is compared as
  // empty text and stays allowed.
  if (!order) return true;
  if (order->shipping_method && !order->shipping_method->empty()) return false;
  if (!order->has_order_type) return true;
  return order->order_type.value_or("") != "digital";
}

std::vector<payment_methods::Method> offerable(sql::Connection& db) {
  std::vector<payment_methods::Method> out;
  for (payment_methods::Method& m : payment_methods::all_methods(db)) {
    if (is_internal(m.key)) continue;
    // Keys in PICKUP_KEYS are pickup methods whatever their own flag says; for the others the flag
    // decides.
    m.pickup = among(PICKUP_KEYS, m.key) || m.pickup;
    out.push_back(std::move(m));
  }
  return out;
}

bool is_pickup(sql::Connection& db, std::optional<std::string_view> key) {
  if (!key) return false;
  if (among(PICKUP_KEYS, *key)) return true;
  for (const payment_methods::Method& m : payment_methods::all_methods(db))
    if (m.key == *key) return m.pickup;
  return false;
}

std::string label(sql::Connection& db, std::optional<std::string_view> key) {
  if (key)
    for (const auto& [k, l] : CHOICE_LABELS)
      if (k == *key) return std::string(l);
  return payment_methods::label(db, key);
}

// ---------------------------------------------------------------------------
// Payment details form
// ---------------------------------------------------------------------------

namespace {

std::vector<std::string> all_values(const Form& form, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : form)
    if (k == name) out.push_back(v);
  return out;
}
std::optional<std::string> first_value(const Form& form, std::string_view name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

// Returns the messages to show; an empty list means that everything was stored. The checks run
// before the first write, so a rejected form changes no setting and reports its problems together.
std::vector<std::string> save(sql::Connection& db, const Form& form, bool stripe_offered, bool explicit_default) {
  const std::vector<std::string> selected = all_values(form, "payment_info_method");
  std::vector<std::string> enabled;
  // Walking the offerable methods instead of the posted keys drops unknown keys and duplicates and
  // gives the list a fixed order.
  for (const payment_methods::Method& m : offerable(db))
    if (contains(selected, m.key)) enabled.push_back(m.key);

  const std::string holder = stripped(first_value(form, "bank_account_holder").value_or(""));
  const std::string iban = normalize_iban(first_value(form, "bank_iban").value_or(""));
  std::string bic = stripped(first_value(form, "bank_bic").value_or(""));
  bic.erase(std::remove(bic.begin(), bic.end(), ' '), bic.end());
  bic = support::text::upper(bic);
  const std::string bank = stripped(first_value(form, "bank_name").value_or(""));
  std::string paypal = stripped(first_value(form, "paypal_address").value_or(""));
  const auto posted_wero = first_value(form, "wero_contact");
  // A form without the Wero field keeps the stored contact; a field posted empty clears it, which
  // the check below refuses while Wero is ticked.
  const std::string wero = stripped(posted_wero ? *posted_wero : db::get_setting(db, WERO_KEY).value_or(""));
  std::string default_value = first_value(form, "payment_info_default").value_or("");

  const bool bank_on = contains(enabled, "bank_transfer");
  std::vector<std::string> messages;
  if (bank_on && holder.empty()) messages.emplace_back("Für Überweisungen bitte den Kontoinhaber angeben.");
  if (bank_on && iban.empty()) messages.emplace_back("Für Überweisungen bitte die IBAN angeben.");
  // A filled-in IBAN must be valid even when bank transfer is not ticked, because it is stored
  // either way.
  if (!iban.empty() && !valid_iban(iban))
    messages.emplace_back("Die IBAN ist ungültig – bitte prüfen (Prüfziffer stimmt nicht).");
  static const std::regex bic_shape(R"(^[A-Z]{6}[A-Z0-9]{2}([A-Z0-9]{3})?$)");
  if (!bic.empty() && !std::regex_match(bic, bic_shape))
    messages.emplace_back("Die BIC ist ungültig (8 oder 11 Zeichen).");
  const auto name = paypal_me_name(paypal);
  if (contains(enabled, "paypal") && !name) {
    messages.push_back("Für PayPal bitte deinen " + std::string(PAYPAL_SERVICE_NAME) + "-Link angeben, z. B. " +
                       std::string(PAYPAL_ME_HOST) +
                       "/deinname – darüber zahlt der Kunde per Klick mit dem richtigen Betrag.");
  } else if (name) {
    paypal = std::string(PAYPAL_ME_HOST) + "/" + *name;
  }
  if (contains(enabled, "wero") && wero.empty())
    messages.emplace_back("Für Wero bitte die Handynummer oder E-Mail-Adresse angeben, an die der Kunde zahlt.");
  if (!messages.empty()) return messages;

  // "all" names every ticked method, so it stays whatever is ticked.
  const bool keep =
      default_value == ALL || contains(enabled, default_value) || (default_value == STRIPE && stripe_offered);
  // With bank_transfer and paypal ticked, a posted default of wero is not kept: it becomes STRIPE
  // if card links are offered, otherwise the first ticked method. With nothing ticked and no card
  // links the default is stored empty.
  if (!keep) default_value = stripe_offered ? std::string(STRIPE) : (enabled.empty() ? std::string() : enabled.front());

  json::Value list = json::Value::array();
  for (const std::string& key : enabled) list.push_back(key);
  db::set_setting(db, METHODS_KEY, json::dumps(list));
  db::set_setting(db, DEFAULT_KEY, default_value);
  if (explicit_default) db::set_setting(db, DEFAULT_EXPLICIT_KEY, "1");
  db::set_setting(db, HOLDER_KEY, holder);
  db::set_setting(db, IBAN_KEY, iban);
  db::set_setting(db, BIC_KEY, bic);
  db::set_setting(db, BANK_NAME_KEY, bank);
  db::set_setting(db, PAYPAL_KEY, paypal);
  db::set_setting(db, WERO_KEY, wero);
  return {};
}

bool is_configured(sql::Connection& db) {
  return !get(db).enabled.empty();
}

// ---------------------------------------------------------------------------
// Payment choice per order
// ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> choices(sql::Connection& db, bool stripe_enabled,
                                                         const OrderFacts* order) {
  std::vector<std::pair<std::string, std::string>> out;
  if (stripe_enabled) out.emplace_back(std::string(STRIPE), "Stripe-Zahlungslink");
  for (const std::string& key : get(db, order).enabled) out.emplace_back(key, label(db, key));
  return out;
}

std::string default_choice(sql::Connection& db, bool stripe_enabled, const OrderFacts* order) {
  const Details d = get(db, order);
  const bool explicit_default = db::get_setting(db, DEFAULT_EXPLICIT_KEY).value_or("") == "1";
  // The stored default may name a method this order cannot use, such as a pickup method for a
  // shipped order; it is then not in d.enabled and the lines below move on to a fallback.
  const bool is_enabled = contains(d.enabled, d.default_choice);
  // A stored "all" (never the fallback of an empty setting) was chosen and
  // stays the default; with card links on only once the choice was explicit.
  const bool all_chosen = db::get_setting(db, DEFAULT_KEY).value_or("") == ALL;
  if (all_chosen && (explicit_default || !stripe_enabled)) return std::string(ALL);
  // Card links win until a default was chosen explicitly. After that they win only if chosen
  // themselves or if the chosen method is not available for this order.
  if (stripe_enabled && (!explicit_default || d.default_choice == STRIPE || !is_enabled)) return std::string(STRIPE);
  if (is_enabled) return d.default_choice;
  return d.enabled.empty() ? std::string(ALL) : d.enabled.front();
}

std::string order_choice(sql::Connection& db, const OrderFacts& order, bool stripe_enabled) {
  std::optional<std::string> stored;
  if (order.has_choice_column && order.offer_payment_choice && !order.offer_payment_choice->empty())
    stored = order.offer_payment_choice;
  if (stored) {
    // A sent offer keeps the single method it was stored with, even if that method has since been
    // switched off. An unsent one keeps its choice only while it is still on offer.
    if (*stored != ALL && order.offer_sent) return *stored;
    for (const auto& [key, _] : choices(db, stripe_enabled, &order))
      if (key == *stored) return *stored;
    // When no listed key matches a stored ALL, a sent offer keeps it, while an unsent one takes
    // the current default.
    if (*stored == ALL && order.offer_sent) return std::string(ALL);
  }
  return default_choice(db, stripe_enabled, &order);
}

std::vector<std::pair<std::string, std::string>> order_choices(sql::Connection& db, const OrderFacts& order,
                                                               bool stripe_enabled) {
  std::vector<std::pair<std::string, std::string>> offered = choices(db, stripe_enabled, &order);
  // ALL is put in front just when it is the order's current choice, and not on an empty list,
  // where it would name nothing.
  if (!offered.empty() && order_choice(db, order, stripe_enabled) == ALL)
    offered.insert(offered.begin(), {std::string(ALL), std::string(ALL_LABEL)});
  return offered;
}

std::vector<std::string> methods_for(sql::Connection& db, std::string_view choice, const OrderFacts* order) {
  const Details d = get(db, order);
  // STRIPE yields no methods and thus no instruction blocks. Another choice that is not enabled,
  // ALL as well as a method switched off since, yields the whole enabled list.
  if (choice == STRIPE) return {};
  if (contains(d.enabled, choice)) return {std::string(choice)};
  return d.enabled;
}

// ---------------------------------------------------------------------------
// Instruction blocks
// ---------------------------------------------------------------------------

jinja::Value Block::to_value() const {
  jinja::Dict d;
  d.set("key", jinja::Value(key));
  d.set("label", jinja::Value(label));
  jinja::List rows;
  for (const auto& [l, v] : lines) rows.push_back(jinja::Value(jinja::List{jinja::Value(l), jinja::Value(v)}));
  d.set("lines", jinja::Value(std::move(rows)));
  d.set("text", text ? jinja::Value(*text) : jinja::Value::none());
  d.set("pickup", jinja::Value(pickup));
  d.set("how", jinja::Value(how));
  d.set("note", jinja::Value(note));
  if (is_paypal) {
    d.set("link", link ? jinja::Value(*link) : jinja::Value::none());
    d.set("qr", qr ? jinja::Value(*qr) : jinja::Value::none());
  }
  return jinja::Value(std::move(d));
}

std::vector<Block> blocks(sql::Connection& db, const std::vector<std::string>& method_keys,
                          std::optional<std::string_view> reference, std::optional<double> amount) {
  const Details d = get(db);
  const std::vector<payment_methods::Method> methods = offerable(db);
  const std::string ref(reference.value_or(""));
  std::vector<Block> out;
  for (const std::string& key : method_keys) {
    const auto it = std::find_if(methods.begin(), methods.end(), [&](const auto& m) { return m.key == key; });
    if (it == methods.end()) continue;
    Block b;
    b.key = key;
    b.label = it->label;
    b.pickup = it->pickup;
    b.note = it->note;
    b.how = key == "cash" ? "in bar" : "per " + it->label;
    // Pickup is tested first, so a pickup method gets a sentence and no account lines, whatever
    // its key.
    if (b.pickup) {
      b.text = !it->note.empty() ? it->note : "Bezahlung " + b.how + " bei der Abholung.";
    } else if (key == "bank_transfer") {
      b.lines = {{"Kontoinhaber", d.holder}, {"IBAN", d.iban}};
      if (!d.bic.empty()) b.lines.emplace_back("BIC", d.bic);
      if (!d.bank.empty()) b.lines.emplace_back("Bank", d.bank);
      if (!ref.empty()) b.lines.emplace_back("Verwendungszweck", ref);
    } else if (key == "paypal") {
      b.is_paypal = true;
      b.lines = {{"PayPal", d.paypal}};
      if (!ref.empty()) b.lines.emplace_back("Mitteilung", ref);
      // The link carries only name and amount, so the reference has to be a line of its own. If
      // the stored text is not a PayPal.Me link, there is no link and no QR code.
      b.link = paypal_pay_link(d.paypal, amount);
      if (b.link) b.qr = _qr_data_uri(*b.link);
      b.text = "Bitte als „Waren und Dienstleistungen“ senden.";
    } else if (key == "wero") {
      b.lines = {{"Wero an", d.wero}};
      if (!ref.empty()) b.lines.emplace_back("Verwendungszweck", ref);
    } else {
      if (!ref.empty()) b.lines.emplace_back("Verwendungszweck", ref);
      if (!it->note.empty()) b.text = it->note;
    }
    out.push_back(std::move(b));
  }
  return out;
}

jinja::Value blocks_value(const std::vector<Block>& list) {
  jinja::List out;
  for (const Block& b : list) out.push_back(b.to_value());
  return jinja::Value(std::move(out));
}

jinja::Value blocks_html(const std::vector<Block>& list) {
  using jinja::escape_html;
  // Labels, values and texts are escaped while the markup is built, because the result is marked
  // safe and the template will not escape it again.
  std::vector<std::string> entries;
  for (const Block& b : list) {
    std::string entry = "<b>" + escape_html(b.label) + "</b><br>";
    if (b.lines.empty()) {
      entry += escape_html(b.text.value_or(""));
    } else {
      std::vector<std::string> rows;
      for (const auto& [l, v] : b.lines) rows.push_back(escape_html(l) + ": <b>" + escape_html(v) + "</b>");
      entry += support::text::join(rows, "<br>");
      if (b.link && !b.link->empty())
        entry += "<br><a href=\"" + escape_html(*b.link) + "\">Jetzt mit PayPal zahlen</a>";
      if (b.text && !b.text->empty()) entry += "<br>" + escape_html(*b.text);
    }
    entries.push_back(std::move(entry));
  }
  return jinja::Value::safe(support::text::join(entries, "<br><br>"));
}

std::string methods_sentence(const std::vector<std::string>& method_keys, sql::Connection* db) {
  std::map<std::string, std::string> phrases = {
      {"bank_transfer", "per Überweisung"}, {"paypal", "per PayPal"}, {"cash", "bar bei der Abholung"}};
  // Entries already in the map win, so the fixed phrases stay as written. Without a database, keys
  // outside the fixed three have no phrase and are dropped.
  if (db)
    for (const payment_methods::Method& m : offerable(*db))
      if (!phrases.count(m.key)) phrases[m.key] = "per " + m.label + (m.pickup ? " bei der Abholung" : "");
  std::vector<std::string> picked;
  for (const std::string& key : method_keys)
    if (const auto it = phrases.find(key); it != phrases.end()) picked.push_back(it->second);
  if (picked.empty()) return {};
  if (picked.size() == 1) return picked.front();
  // Three phrases become "per Überweisung, per PayPal oder bar bei der Abholung": the last one is
  // taken off and joined with "oder".
  const std::string last = picked.back();
  picked.pop_back();
  return support::text::join(picked, ", ") + " oder " + last;
}

std::string pdf_reference(sql::Connection& db, const std::vector<std::string>& method_keys) {
  // The wording follows blocks(): link and QR code are named only when the stored PayPal text
  // yields a name to build them from.
  if (method_keys.size() == 1 && method_keys.front() == "paypal")
    return paypal_me_name(setting_or_empty(db, PAYPAL_KEY)) ? "Den PayPal-Zahllink und den QR-Code"
                                                            : "Die PayPal-Angaben";
  if (method_keys.size() == 1 && method_keys.front() == "bank_transfer") return "Die Bankverbindung";
  return "Die Zahlungsangaben";
}

// QR codes of payment links and pay links, drawn by libqrencode and written
// as PNG by libpng.

namespace {

constexpr int MODULE_PX = 10;
constexpr int QUIET_MODULES = 1;

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// With a null flush function libpng would use its default, which expects a FILE behind the io
// pointer, not a string.
void flush_nothing(png_structp) {}

// Each row must hold size bytes, one per pixel, since the header declares 8-bit grey without
// alpha.
std::string png_grey(const std::vector<std::vector<png_byte>>& rows, int size) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("QR-Code: PNG-Schreiber nicht verfügbar");
  png_infop info = png_create_info_struct(png);
  // A libpng error in a later call jumps back to this line, where setjmp then returns non-zero;
  // the branch frees the structs and turns the error into an exception.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    throw std::runtime_error("QR-Code: PNG konnte nicht geschrieben werden");
  }
  png_set_write_fn(png, &out, append_bytes, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, const_cast<png_bytep>(row.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string _qr_data_uri(std::string_view data) {
  // Version 0 lets libqrencode pick the smallest symbol that fits. Data that is too long gives
  // null, which is checked below, and the unique_ptr frees the code on every way out, exceptions
  // included.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) throw std::runtime_error("QR-Code konnte nicht erzeugt werden (Daten zu lang?)");
  const int modules = code->width;
  // A code of 25 modules gives a picture (25 + 2) * 10 = 270 pixels wide.
  const int size = (modules + 2 * QUIET_MODULES) * MODULE_PX;
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(size), std::vector<png_byte>(size, 255));
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!(code->data[y * modules + x] & 1)) continue;  // bit 0: dark module
      for (int dy = 0; dy < MODULE_PX; ++dy) {
        // Module x = 0, y = 0 covers pixels 10 to 19 in both directions, just inside the white
        // border left by the initial fill.
        auto& row = rows[static_cast<std::size_t>((y + QUIET_MODULES) * MODULE_PX + dy)];
        std::fill_n(row.begin() + (x + QUIET_MODULES) * MODULE_PX, MODULE_PX, png_byte{0});
      }
    }
  }
  return support::encoding::data_uri("image/png", png_grey(rows, size));
}

}  // namespace app::payment_info
