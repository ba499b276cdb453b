/*
 * Turns the posted order form into an OrderForm and its OrderParts, and turns both back into JSON
 * for showing the form again. A refused amount or number throws nothing: a message goes into the
 * error lists, the raw text into `typed`, and reading goes on, so one submission can report
 * several mistakes. read_form has to run first, because read_order_items needs its order type and
 * own-order flag. Parts come from parallel lists of form fields matched by index. Print parts then
 * pass through wish, filament rows and quantity, and the quantity step has to stay last.
 */
#include "app/order_editor/form.h"

#include <cmath>
#include <stdexcept>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/costing/filaments.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/db/settings.h"
#include "app/db/connection.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/context.h"
#include "web/form_data.h"

namespace app::order_editor {
using detail::_markup_from_form;
using detail::_read_items_form;

namespace {

using Json = support::json::Value;

std::string stripped(std::string_view text) {
  return std::string(support::text::strip(text));
}

// The first `limit` code points of `text`.
std::string cut(const std::string& text, std::size_t limit) {
  // Steps over whole code points instead of counting bytes, so a cut does not split a multi-byte
  // character: with limit 2, "äöü" keeps "äö", four bytes in UTF-8. The size check ends the loop
  // for text shorter than the limit, which comes back whole.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count)
    support::encoding::next_code_point(text, pos);
  return text.substr(0, pos);
}

// A form list may be shorter than the list of descriptions, so an index past its end is none, not
// an error. The view points into `values`, which has to outlive it.
std::optional<std::string_view> at(const std::vector<std::string>& values, std::size_t i) {
  if (i < values.size()) return std::string_view(values[i]);
  return std::nullopt;
}

Json number_or_null(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}
Json text_or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A JSON member as text the way the filament rows take it: missing, null,
// false, 0, "" and empty containers count as empty; numbers in their
// decimal form; everything else trimmed.
std::string member_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return "";
  const Json& v = *it;
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  // Read as unsigned 64 bits, so a number above the signed range keeps its digits.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0 ? "" : std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0 ? "" : support::int_str(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>() == 0 ? "" : support::float_str(v.get<double>());
  if (v.is_string()) return stripped(v.get<std::string>());
  if (v.empty()) return "";
  // A filled array or object becomes its own JSON text, so a malformed row still gives some text
  // instead of failing the whole form.
  return stripped(support::json::dumps(v, support::json::DumpOptions::unicode()));
}

// A member read as a number: present and not null, its text form through
// the form's reader, negative values dropped.
std::optional<double> member_number(const Json& object, const char* name) {
  // Unlike member_text, this keeps a zero: 0 grams is a value, while a missing or null member is
  // none. _parse_filament_rows relies on the difference when it decides whether a row is kept.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  std::string text;
  if (it->is_string())
    text = it->get<std::string>();
  else if (it->is_boolean())
    text = it->get<bool>() ? "True" : "False";
  else if (it->is_number_unsigned())
    text = std::to_string(it->get<std::uint64_t>());
  else if (it->is_number_integer())
    text = support::int_str(it->get<std::int64_t>());
  else if (it->is_number_float())
    text = support::float_str(it->get<double>());
  else
    return std::nullopt;
  return _non_negative(numbers::read_form_number(text));
}

// The codes of a ";"-joined list, empty pieces dropped.
void append_codes(std::vector<std::string>& out, const std::optional<std::string>& codes) {
  if (!codes) return;
  std::size_t start = 0;
  while (start <= codes->size()) {
    // Without another ";" the find gives npos, which the min turns into the end of the text. The
    // last piece is then taken, and `start` moves past the size, which ends the loop. "a;;b" gives
    // "a" and "b".
    const std::size_t end = std::min(codes->find(';', start), codes->size());
    if (end > start) out.push_back(codes->substr(start, end - start));
    start = end + 1;
  }
}

// One missing factor leaves the product missing, not zero, and a product that overflows is none as
// well.
std::optional<double> product(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return finite(*a * *b);
}

constexpr const char* BAD_AMOUNT = "Bitte einen gültigen Betrag angeben.";
constexpr const char* SHIPPING_WITHOUT_METHOD =
    "Bitte eine Versandart angeben oder die Versandkosten leeren (ohne Versandart wird abgeholt).";

// A refused amount's message for the form: the field, then the reason.
void refuse(std::vector<std::string>& errors, std::string_view field, const std::string& reason) {
  errors.push_back(std::string(field) + ": " + reason);
}

// An order-level amount: read as money; a refused one keeps the number it
// reads as (none when it is no number), and its text as typed, so that the
// form shows it again.
std::optional<double> order_amount_field(std::optional<std::string_view> text, std::string_view field,
                                         std::string_view key, OrderForm& data) {
  // `read` can succeed and still hold no value, so success alone does not mean there is an amount.
  // The number returned after a refusal is only for showing the form again; whether the field was
  // accepted is told by money_errors.
  const auto read = numbers::read_money(text, {BAD_AMOUNT});
  if (read) return to_real(read.value());
  refuse(data.money_errors, field, read.error());
  data.typed.emplace_back(std::string(key), std::string(support::text::strip(text.value_or(""))));
  return numbers::read_form_number(text);
}

// Keeps a refused field of a part as typed and names the part in its message.
void refuse_part_field(OrderPart& part, std::string_view field, std::string_view key,
                       std::optional<std::string_view> text, const std::string& reason, bool price = false) {
  // The message quotes the description as it is at this moment, so the part needs its description
  // before any of its fields is read. Which list gets the message matters later: read_order_items
  // clears money_errors for an own order, while number_errors stay.
  refuse(price ? part.money_errors : part.number_errors,
         std::string(field) + " bei \u201e" + part.description + "\u201c", reason);
  part.typed.emplace_back(std::string(key), std::string(support::text::strip(text.value_or(""))));
}

// A part's price of one piece for `quantity` pieces. A refused one keeps
// its number.
std::optional<double> part_price_field(std::optional<std::string_view> text, std::optional<double> quantity,
                                       std::string_view field, std::string_view key, OrderPart& part) {
  // The quantity goes into the check of the price, so callers have to read it before the price.
  const auto read = numbers::read_piece_price(text, quantity);
  if (read) return read.value();
  refuse_part_field(part, field, key, text, read.error(), true);
  return numbers::read_form_number(text);
}

// A number of a part (quantity, grams, hours, minutes, a percentage): empty
// is no value; text that cannot be read is refused, never taken as empty.
std::optional<double> part_number_field(std::optional<std::string_view> text, std::string_view field,
                                        std::string_view key, OrderPart& part) {
  // Unlike a refused price, a refused number gives none and leaves no number behind; only its text
  // survives, in `typed`.
  const auto read = numbers::read_number_field(text);
  if (read) return read.value();
  refuse_part_field(part, field, key, text, read.error());
  return std::nullopt;
}

// The pieces a print part is made in: a whole number of at least 1, or
// nothing typed (one piece). Anything else is refused naming the part, never
// rounded: 1,5 pieces made as 2 would double the price without a word.
constexpr const char* WHOLE_PIECES = "Bitte eine ganze Stückzahl ab 1 angeben, z. B. 2.";
std::optional<double> piece_count_field(std::optional<std::string_view> text, OrderPart& part) {
  const auto read = numbers::read_number_field(text, WHOLE_PIECES);
  // 2.5 fails because its floor is 2, and 0 fails because it is below 1. A field read as no value
  // passes and stays none. After a refusal the caller gets none too and goes on as for one piece,
  // with the message already recorded.
  if (read && (!read.value() || (*read.value() >= 1 && std::floor(*read.value()) == *read.value())))
    return read.value();
  refuse_part_field(part, "Menge", "item_quantity", text, read ? std::string(WHOLE_PIECES) : read.error());
  return std::nullopt;
}

// The quantity as typed, for a form shown again: a print part stores whole
// pieces (and one piece as none), which would show "2" for "2,5" and
// nothing for "1".
void keep_typed_quantity(OrderPart& part, std::optional<std::string_view> text) {
  // Has to run after the quantity was read: if that reader refused the text, its entry is already
  // in `typed`, and a second one under the same key is not added. Because accepted quantities land
  // here too, a filled `typed` does not mean that something was refused; only the error lists say
  // so.
  const std::string typed(support::text::strip(text.value_or("")));
  if (typed.empty()) return;
  for (const auto& [key, _] : part.typed)
    if (key == "item_quantity") return;
  part.typed.emplace_back("item_quantity", typed);
}

// Grams typed into a filament row of a part that cannot be read: the first
// such text, none when every row reads.
std::optional<std::string> unreadable_filament_grams(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  Json parsed;
  try {
    parsed = support::json::parse(*text);
  } catch (const support::json::ParseError&) {
    // Text that is no JSON yields no message here, and _parse_filament_rows gives no rows for it,
    // so the part keeps its single filament fields.
    return std::nullopt;
  }
  if (!parsed.is_array()) return std::nullopt;
  for (const Json& element : parsed) {
    if (!element.is_object()) continue;
    const auto it = element.find("grams");
    // Only grams sent as text are checked; JSON numbers and missing members are passed over.
    if (it == element.end() || !it->is_string()) continue;
    if (!numbers::read_number_field(it->get<std::string>())) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Turns infinity and NaN into none, so that an overflowing calculation ends as a missing value and
// does not travel on into sums or JSON.
std::optional<double> finite(std::optional<double> value) {
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<double> rounded(std::optional<double> value, int digits) {
  // Checked before rounding, and the result is checked once more, because rounding a huge value
  // can itself leave the range of a double. Either way the outcome is none and no exception
  // reaches the form.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  try {
    return finite(support::round_to(*value, digits));
  } catch (const std::overflow_error&) {
    return std::nullopt;
  }
}

namespace {
// A form id: one or more of the digits 0 to 9 after trimming, within 64 bits.
std::optional<std::int64_t> _digits_id(std::string_view text) {
  // The digit check comes before the parse, so "-5", "+5" and "1.5" are no ids, whatever the
  // parser would accept.
  const std::string_view trimmed = support::text::strip(text);
  if (trimmed.empty()) return std::nullopt;
  for (char c : trimmed)
    if (c < '0' || c > '9') return std::nullopt;
  return support::parse_int(trimmed);
}
}  // namespace

// A key in `typed` overwrites the number set before it, so the loop has to stay last. A reader of
// this JSON must expect final_price and shipping_cost to be a number, null or text.
support::json::Value OrderForm::to_json() const {
  Json j = Json::object();
  j["customer_id"] = customer_id ? Json(*customer_id) : Json(nullptr);
  j["own_order"] = own_order;
  j["reference"] = text_or_null(reference);
  j["status"] = status;
  j["order_type"] = order_type;
  j["final_price"] = number_or_null(final_price);
  j["shipping_provider"] = text_or_null(shipping_provider);
  j["shipping_method"] = text_or_null(shipping_method);
  j["shipping_cost"] = number_or_null(shipping_cost);
  j["notes"] = notes;
  j["delivery_override_days"] = delivery_override_days;
  // A refused amount goes back into its field as it was typed.
  for (const auto& [key, text] : typed) j[key] = text;
  return j;
}

support::json::Value OrderPart::to_json() const {
  // Here the typed texts go into an object of their own, keyed by form field name. Some of those
  // names, such as item_price, are also members of the part, and kept apart both the number and
  // the typed text survive.
  Json j = Json::object();
  j["id"] = id ? Json(*id) : Json(nullptr);
  j["file_token"] = file_token;
  j["description"] = description;
  j["material"] = material;
  j["color"] = color;
  j["manufacturer"] = manufacturer;
  j["color_hex"] = text_or_null(color_hex);
  j["filament_grams"] = number_or_null(filament_grams);
  j["filament_price_per_kg"] = number_or_null(filament_price_per_kg);
  j["print_time_hours"] = number_or_null(print_time_hours);
  j["quantity"] = number_or_null(quantity);
  j["unit_price"] = number_or_null(unit_price);
  j["item_price"] = number_or_null(item_price);
  j["markup_percent"] = number_or_null(markup_percent);
  j["labor_minutes"] = number_or_null(labor_minutes);
  j["article_id"] = article_id ? Json(*article_id) : Json(nullptr);
  j["article_colors"] = text_or_null(article_colors);
  j["filaments"] = text_or_null(filaments);
  j["wish_label"] = text_or_null(wish_label);
  j["wish_text"] = text_or_null(wish_text);
  j["stock_reserved"] = stock_reserved ? Json(*stock_reserved) : Json(nullptr);
  // The refused fields as typed, for the form shown again.
  if (!typed.empty()) {
    Json fields = Json::object();
    for (const auto& [key, text] : typed) fields[key] = text;
    j["typed"] = std::move(fields);
  }
  return j;
}

OrderForm read_form(const web::MultiDict& form, sql::Connection& db) {
  std::string shipping_method = stripped(form.get("shipping_method", ""));
  std::string shipping_provider = stripped(form.get("shipping_provider", ""));
  std::string order_type = stripped(form.get("order_type", "individual"));
  // An own order is posted as a type of its own but carried on as "individual". From here on
  // `own`, stored as own_order, tells it apart, so later code has to ask for the flag and not for
  // the type.
  const bool own = order_type == app::orders::own::OWN_TYPE;
  if (own) order_type = "individual";
  if (order_type == "digital" || own) {
    // Emptied before the fields are filled, so a shipping method posted for a digital or own order
    // is ignored and the branch below that sets a shipping cost is not entered.
    shipping_method.clear();
    shipping_provider.clear();
  }

  OrderForm data;
  if (own) {
    // The customer of an own order comes from the database; a posted customer_id is not looked at.
    data.customer_id = app::orders::own::customer_id(db);
  } else if (const auto posted = form.get("customer_id")) {
    // Beyond 64 bits is no customer id either.
    data.customer_id = support::parse_int(*posted);
  }
  data.own_order = own ? 1 : 0;
  // Trimmed first, then cut to 60 code points, so leading blanks do not use up the limit. A blank
  // reference stays none.
  const std::string reference = cut(stripped(form.get("reference", "")), 60);
  if (!reference.empty()) data.reference = reference;
  data.status = form.get("status", "angefragt");
  data.order_type = order_type;
  if (!own) data.final_price = order_amount_field(form.get("final_price"), "Endpreis", "final_price", data);
  if (!shipping_method.empty()) {
    data.shipping_provider = shipping_provider;
    data.shipping_method = shipping_method;
    data.shipping_cost = order_amount_field(form.get("shipping_cost"), "Versandkosten", "shipping_cost", data);
  } else if (order_type != "digital" && !own) {
    // Without a shipping method the order is picked up and carries no
    // shipping: a cost typed all the same is refused, never dropped.
    const std::string cost = stripped(form.get("shipping_cost", ""));
    const auto read = numbers::read_money(cost, {BAD_AMOUNT});
    // An empty cost and a zero such as "0,00" pass, since they charge nothing. "4,90" without a
    // method is refused with the shipping text, and text that is no amount with the reader's own
    // reason.
    if (!cost.empty() && !(read && read.value() && read.value()->to_real() == 0)) {
      refuse(data.money_errors, "Versandkosten", read ? std::string(SHIPPING_WITHOUT_METHOD) : read.error());
      data.typed.emplace_back("shipping_cost", cost);
    }
  }
  data.notes = stripped(form.get("notes", ""));
  if (order_type != "digital" && !own) data.delivery_override_days = stripped(form.get("delivery_override_days", ""));
  return data;
}

// Zero is kept; a negative value becomes none without a message. A NaN fails the comparison and
// becomes none too.
std::optional<double> _non_negative(std::optional<double> value) {
  if (value && *value >= 0) return value;
  return std::nullopt;
}

namespace detail {
std::optional<double> _markup_from_form(std::optional<std::string_view> text, std::string_view mode) {
  // The stored value is a markup in either mode: with "aufschlag" the typed number is taken as it
  // is, otherwise it counts as a margin and is converted. Unreadable or negative input gives none
  // without a message here; _read_items_form records the refusal of unreadable text itself.
  const std::optional<double> number = numbers::read_form_number(text);
  if (!number || *number < 0) return std::nullopt;
  if (mode == "aufschlag") return number;
  return finite(settings::margin_to_markup(number));
}
}  // namespace detail

double whole_quantity(std::optional<double> quantity) {
  // None, 0 and 0.4 all count as 1. Ties go to the even number, so 2.5 gives 2 and 3.5 gives 4.
  return (!quantity || *quantity < 1) ? 1.0 : support::round_half_even(*quantity);
}

namespace {
void _apply_quantity(OrderPart& part, std::optional<double> quantity) {
  // Stays a double: a huge quantity is no error, its products just overflow
  // to no value below.
  const double whole = whole_quantity(quantity);
  part.quantity = whole > 1 ? std::optional<double>(whole) : std::nullopt;
  // For one piece the values already are those of the line, so they stay unrounded and the
  // quantity stays none.
  if (whole <= 1) return;
  auto times = [whole](std::optional<double>& value, int digits) {
    if (value) value = rounded(*value * whole, digits);
  };
  times(part.print_time_hours, 4);
  times(part.filament_grams, 4);
  times(part.labor_minutes, 4);
  // The line amount of the pieces to the cent, an exact tie to the even cent.
  if (part.item_price) {
    // A price of 0.125 for 5 pieces gives 0.625 and is stored as 0.62. The product is tested
    // first, because an infinite one has no amount in cents; it becomes none.
    const double line = *part.item_price * whole;
    part.item_price =
        std::isfinite(line) ? std::optional<double>(Cents::from_real_half_even(line).to_real()) : std::nullopt;
  }
}
}  // namespace

std::string wish_suffix(std::string_view label, std::string_view text) {
  // Both halves are needed; with one missing the description gets no suffix. Label "Gravur" and
  // text "Hallo" give " – Gravur: Hallo".
  if (label.empty() || text.empty()) return "";
  std::string out = " \u2013 ";
  out += label;
  out += ": ";
  out += text;
  return out;
}

namespace {
void _apply_wish(OrderPart& part, std::string_view label_in, std::string_view text_in) {
  auto collapse = [](std::string_view value) {
    std::vector<std::string> words;
    for (std::string_view word : support::text::split_whitespace(value)) words.emplace_back(word);
    return support::text::join(words, " ");
  };
  // Whitespace is collapsed before the cut, so the limits of 40 and 120 code points count the text
  // as it is stored, and line breaks do not reach the description.
  const std::string label = cut(collapse(label_in), 40);
  const std::string text = cut(collapse(text_in), 120);
  part.wish_label = label.empty() ? std::nullopt : std::optional<std::string>(label);
  // A text without a label is dropped. A label without a text is kept on the part but leaves the
  // description alone.
  part.wish_text = (!label.empty() && !text.empty()) ? std::optional<std::string>(text) : std::nullopt;
  if (!label.empty() && !text.empty()) part.description += wish_suffix(label, text);
}

// Broken JSON or anything but an array gives no rows, which the caller treats like a part without
// filament rows. Elements that are no objects are skipped one by one, so the other rows survive.
std::vector<FilamentRow> _parse_filament_rows(std::optional<std::string_view> text) {
  std::string source(text.value_or(""));
  if (source.empty()) source = "[]";
  Json parsed;
  try {
    parsed = support::json::parse(source);
  } catch (const support::json::ParseError&) {
    return {};
  }
  if (!parsed.is_array()) return {};
  std::vector<FilamentRow> rows;
  for (const Json& element : parsed) {
    if (!element.is_object()) continue;
    FilamentRow row;
    row.manufacturer = member_text(element, "manufacturer");
    row.material = member_text(element, "material");
    row.color = member_text(element, "color");
    row.color_hex = app::costing::filaments::normalize_hex_multi(member_text(element, "color_hex"));
    row.grams = member_number(element, "grams");
    row.price_per_kg = member_number(element, "price_per_kg");
    // A row needs a material, a color or grams to count; one with only a manufacturer or a price
    // is left out. Grams of 0 are a value and keep the row.
    if (row.material.empty() && row.color.empty() && !row.grams) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the part's single filament fields with a summary of the rows, so the rows win over what
// was posted in those fields. It expects at least one row and the values of one piece: the grams
// stored in `filaments` stay per piece, while filament_grams is multiplied later by
// _apply_quantity.
void _apply_filament_rows(OrderPart& part, const std::vector<FilamentRow>& rows) {
  Json list = Json::array();
  for (const FilamentRow& row : rows) {
    Json entry = Json::object();
    entry["manufacturer"] = row.manufacturer;
    entry["material"] = row.material;
    entry["color"] = row.color;
    entry["color_hex"] = text_or_null(row.color_hex);
    entry["grams"] = number_or_null(row.grams);
    entry["price_per_kg"] = number_or_null(row.price_per_kg);
    list.push_back(std::move(entry));
  }
  part.filaments = support::json::dumps(list, support::json::DumpOptions::unicode());

  std::vector<std::string> materials, manufacturers, colors, codes;
  for (const FilamentRow& row : rows) {
    // Materials and manufacturers are listed once each, in order of first appearance. Colors are
    // not deduplicated, so two rows of the same color show it twice.
    if (!row.material.empty() && std::find(materials.begin(), materials.end(), row.material) == materials.end())
      materials.push_back(row.material);
    if (!row.manufacturer.empty() &&
        std::find(manufacturers.begin(), manufacturers.end(), row.manufacturer) == manufacturers.end())
      manufacturers.push_back(row.manufacturer);
    if (!row.color.empty()) colors.push_back(row.color);
    append_codes(codes, row.color_hex);
  }
  part.material = support::text::join(materials, ", ");
  // One manufacturer is named only when the rows that give one agree; with two different ones the
  // field stays empty.
  part.manufacturer = manufacturers.size() == 1 ? manufacturers.front() : std::string();
  part.color = support::text::join(colors, " \u00b7 ");
  if (codes.size() > app::costing::filaments::MAX_COLORS) codes.resize(app::costing::filaments::MAX_COLORS);
  part.color_hex = codes.empty() ? std::nullopt : std::optional<std::string>(support::text::join(codes, ";"));

  bool any_grams = false;
  double total = 0;
  for (const FilamentRow& row : rows) {
    if (!row.grams) continue;
    any_grams = true;
    total += *row.grams;
  }
  // Rows without any grams leave the weight missing instead of 0.
  part.filament_grams = any_grams ? rounded(total, 1) : std::nullopt;

  const FilamentRow* first_priced = nullptr;
  for (const FilamentRow& row : rows)
    if (row.price_per_kg && !first_priced) first_priced = &row;
  // The price per kg is the average weighted by grams: 100 g at 20 and 50 g at 26 give (2000 +
  // 1300) / 150 = 22. The unrounded total is used, and the test keeps it from dividing by zero.
  // Without grams there is nothing to weigh by, so the first price found stands.
  if (total > 0 && first_priced) {
    double cost = 0;
    for (const FilamentRow& row : rows)
      if (row.price_per_kg) cost += row.grams.value_or(0) * *row.price_per_kg;
    part.filament_price_per_kg = finite(cost / total);
  } else {
    part.filament_price_per_kg = first_priced ? first_priced->price_per_kg : std::nullopt;
  }

  // Only a part made from an article carries slots, so article_id has to be set before this runs.
  // The slots replace the article_colors read from the form; they are numbered from 1 in row order
  // and leave out the grams.
  if (part.article_id && *part.article_id != 0) {
    Json slots = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const FilamentRow& row = rows[i];
      Json slot = Json::object();
      slot["slot"] = static_cast<std::int64_t>(i + 1);
      slot["manufacturer"] = row.manufacturer.empty() ? Json(nullptr) : Json(row.manufacturer);
      slot["material"] = row.material;
      slot["color"] = row.color;
      slot["color_hex"] = text_or_null(row.color_hex);
      slot["price_per_kg"] = number_or_null(row.price_per_kg);
      slots.push_back(std::move(slot));
    }
    part.article_colors = support::json::dumps(slots, support::json::DumpOptions::unicode());
  }
}
}  // namespace

namespace detail {
std::vector<OrderPart> _read_items_form(const web::MultiDict& form, std::string_view order_type, sql::Connection& db) {
  // The lists run in parallel: the entries at index i belong to the same part, and the
  // descriptions decide how many parts there are.
  const auto ids = form.getlist("item_id");
  const auto tokens = form.getlist("item_file_token");
  const auto descriptions = form.getlist("item_description");
  auto text = [](std::optional<std::string_view> value) { return stripped(value.value_or("")); };
  auto optional_text = [&](std::optional<std::string_view> value) {
    const std::string t = text(value);
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  };
  auto base = [&](std::size_t i, std::string description) {
    OrderPart part;
    // An id that is not made of digits is none, so the part carries no id instead of failing the
    // submission.
    part.id = _digits_id(at(ids, i).value_or(""));
    part.file_token = std::string(at(tokens, i).value_or(""));
    part.description = std::move(description);
    return part;
  };

  std::vector<OrderPart> parts;
  // These types are priced by quantity times unit price and return early; none of the print
  // fields, wishes or filament rows are read for them.
  if (orders::contains(orders::POSITION_ORDER_TYPES, order_type)) {
    const auto quantities = form.getlist("item_quantity");
    const auto unit_prices = form.getlist("item_unit_price");
    const auto article_ids = form.getlist("item_article_id");
    const auto article_colors = form.getlist("item_article_colors");
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
      std::string description = stripped(descriptions[i]);
      // A blank description drops the whole part with its other fields. The index still advances,
      // so the following parts keep their own entries.
      if (description.empty()) continue;
      OrderPart part = base(i, std::move(description));
      // Quantity, typed quantity and price depend on this order: keep_typed_quantity looks for a
      // refusal already recorded, and the unit price is checked against the quantity. Fractions
      // are allowed here, unlike the pieces of a print part.
      part.quantity = part_number_field(at(quantities, i), "Menge", "item_quantity", part);
      keep_typed_quantity(part, at(quantities, i));
      part.unit_price = part_price_field(at(unit_prices, i), part.quantity, "Stückpreis", "item_unit_price", part);
      // The line amount rounded to the cent, half a cent away from zero
      // (1,5 × 0,99 € gives 1,49 €): what its documents print and charge.
      part.item_price = product(part.quantity, part.unit_price);
      // A refused unit price still leaves a number, and its product stays unrounded; the rounding
      // is for accepted prices only.
      if (part.item_price && part.money_errors.empty()) part.item_price = Cents::from_real(*part.item_price).to_real();
      part.article_id = _digits_id(at(article_ids, i).value_or(""));
      part.article_colors = optional_text(at(article_colors, i));
      parts.push_back(std::move(part));
    }
    return parts;
  }

  const auto materials = form.getlist("item_material");
  const auto colors = form.getlist("item_color");
  const auto manufacturers = form.getlist("item_manufacturer");
  const auto color_hexes = form.getlist("item_color_hex");
  const auto grams = form.getlist("item_filament_grams");
  const auto prices_per_kg = form.getlist("item_filament_price_per_kg");
  const auto hours = form.getlist("item_print_time_hours");
  const auto prices = form.getlist("item_price");
  const auto labor = form.getlist("item_labor_minutes");
  const auto markups = form.getlist("item_markup");
  // Decides for all parts alike whether the typed percentage is a markup or a margin, and which
  // name a refusal uses.
  const std::string mode = settings::get_pricing(db).mode;
  const auto article_ids = form.getlist("item_article_id");
  const auto article_colors = form.getlist("item_article_colors");
  const auto filament_rows = form.getlist("item_filaments");
  const auto wish_labels = form.getlist("item_wish_label");
  const auto wish_texts = form.getlist("item_wish_text");
  const auto quantities = form.getlist("item_quantity");
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    std::string description = stripped(descriptions[i]);
    if (description.empty()) continue;
    OrderPart part = base(i, std::move(description));
    part.material = text(at(materials, i));
    part.color = text(at(colors, i));
    part.manufacturer = text(at(manufacturers, i));
    if (const auto hex = at(color_hexes, i)) part.color_hex = app::costing::filaments::normalize_hex_multi(*hex);
    // Kept outside the part until the end: _apply_quantity sets part.quantity and needs the values
    // of one piece to still be unmultiplied.
    const std::optional<double> quantity = piece_count_field(at(quantities, i), part);
    keep_typed_quantity(part, at(quantities, i));
    part.filament_grams = part_number_field(at(grams, i), "Filament", "item_filament_grams", part);
    // A rate, not an amount: a price per kg worked out from several
    // filaments may carry more than two decimals.
    part.filament_price_per_kg =
        part_number_field(at(prices_per_kg, i), "Preis pro kg", "item_filament_price_per_kg", part);
    part.print_time_hours = part_number_field(at(hours, i), "Druckzeit", "item_print_time_hours", part);
    // Still the price of one piece here, although item_price ends up as the amount of the line.
    part.item_price = part_price_field(at(prices, i), whole_quantity(quantity), "Preis", "item_price", part);
    part.labor_minutes = _non_negative(part_number_field(at(labor, i), "Arbeit", "item_labor_minutes", part));
    // The text is read twice: here to refuse what is unreadable, below to convert it. The refusal
    // counts as a money error, so an own order, which has no markup, is not stopped by it.
    if (const auto markup = numbers::read_number_field(at(markups, i)); !markup)
      refuse_part_field(part, mode == "aufschlag" ? "Aufschlag" : "Marge", "item_markup", at(markups, i),
                        markup.error(), true);
    part.markup_percent = _markup_from_form(at(markups, i), mode);
    // Runs before the wish is added, so the message names the part by its plain description. The
    // whole text of the rows is kept as posted, not just the bad grams, so that the form can show
    // the rows again.
    if (const auto typed = unreadable_filament_grams(at(filament_rows, i))) {
      refuse(part.number_errors, "Filament bei \u201e" + part.description + "\u201c",
             "\u201e" + *typed + "\u201c: " + numbers::read_number_field(*typed).error());
      part.typed.emplace_back("item_filaments", std::string(at(filament_rows, i).value_or("")));
    }
    part.article_id = _digits_id(at(article_ids, i).value_or(""));
    part.article_colors = optional_text(at(article_colors, i));
    _apply_wish(part, at(wish_labels, i).value_or(""), at(wish_texts, i).value_or(""));
    const auto rows = _parse_filament_rows(at(filament_rows, i).value_or(""));
    // Without rows the single filament fields read above stay in force.
    if (!rows.empty()) _apply_filament_rows(part, rows);
    _apply_quantity(part, quantity);
    parts.push_back(std::move(part));
  }
  return parts;
}
}  // namespace detail

std::vector<OrderPart> read_order_items(const web::MultiDict& form, const OrderForm& data, sql::Connection& db) {
  std::vector<OrderPart> parts = _read_items_form(form, data.order_type, db);
  // An own order carries no prices: the amounts go, and with them the complaints about them, so a
  // mistyped price does not block it. Errors in quantity, grams or hours stay, because those
  // values are still kept.
  if (data.own_order == 1) {
    for (OrderPart& part : parts) {
      part.item_price.reset();
      part.markup_percent.reset();
      part.money_errors.clear();
    }
  }
  return parts;
}

}  // namespace app::order_editor
