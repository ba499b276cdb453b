/*
 * Gathers what the detail page of one order shows into a single template context. The entry point
 * reads the invoice, the payments and the parts, resolves the folders on disk from the customer
 * and the order, lists the files in them, and passes these results to small helpers that turn them
 * into template values. The order of steps matters: folders come before file lists, and the refund
 * state and the payment choice come before the payment state that is judged from them. Missing
 * data, such as no customer, no invoice or a folder that cannot be named, leads to empty lists or
 * none, so the page still renders. The SQL written here only reads, and nothing but one compiled
 * pattern outlives a call.
 */
#include "app/order_pages/page.h"

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <map>
#include <regex>

#include "app/core/formatting.h"
#include "app/core/nav.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/core/numbers.h"
#include "app/costing/cost_rates.h"
#include "app/costing/filaments.h"
#include "app/customers/records.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/invoices/pdf_file.h"
#include "app/mail/settings.h"
#include "app/offers/answers.h"
#include "app/offers/document.h"
#include "app/order_pages/digital_panel.h"
#include "app/order_pages/list.h"
#include "app/order_editor/amounts.h"
#include "app/order_editor/delivery.h"
#include "app/order_editor/details.h"
#include "app/order_editor/document_lines.h"
#include "app/orders/files.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/orders/timeline.h"
#include "app/orders/vocabulary.h"
#include "app/orders/own_orders.h"
#include "app/payment_info.h"
#include "app/print_files.h"
#include "app/readiness.h"
#include "app/db/settings.h"
#include "app/stripe_client.h"
#include "app/workflow/order_actions.h"
#include "app/orders/facts.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"

namespace app::order_pages {

namespace {

namespace fs = std::filesystem;

using db::truthy;

// NULL and text count as 0, so a sum over a column that some rows leave unset still comes out as a
// number.
double number_or_zero(const sql::Value& value) {
  return value.is_number() ? value.as_double() : 0.0;
}

// Takes any range of key and label pairs, so constant tables and label maps both pass through it.
template <class Pairs>
jinja::Value map_value(const Pairs& pairs) {
  jinja::Dict d;
  for (const auto& [key, value] : pairs) d.set(jinja::Value(key), jinja::Value(value));
  return jinja::Value(std::move(d));
}

jinja::Value file_value(const files::AnnotatedFileEntry& f) {
  jinja::Dict d;
  d.set("name", f.name);
  d.set("size", static_cast<long long>(f.size));
  d.set("size_label", f.size_label);
  d.set("is_image", f.is_image);
  d.set("is_3d_preview", f.is_3d_preview);
  return jinja::Value(std::move(d));
}

// Keeps the order of the entries, so whoever fills the vector decides how the page sorts the
// files.
jinja::Value files_value(const std::vector<files::AnnotatedFileEntry>& entries) {
  jinja::List list;
  for (const auto& f : entries) list.push_back(file_value(f));
  return jinja::Value(std::move(list));
}

// Keys stay integers rather than becoming text, so the template must look a part up by its numeric
// id.
template <class Map>
jinja::Value json_map_value(const Map& map) {
  jinja::Dict d;
  for (const auto& [id, value] : map) d.set(jinja::Value(static_cast<long long>(id)), jinja::Value(value));
  return jinja::Value(std::move(d));
}

// The folders of an order need its customer and stored numbers that can
// name a folder; without them the order simply has no listed files.
struct Folders {
  // None when the order has no customer or when any path could not be built; code that lists files
  // must check it first.
  std::optional<fs::path> order;
  // Keyed by the part's id. A part missing here has no folder, which is different from a folder
  // without files.
  std::map<std::int64_t, fs::path> items;
};

// All or nothing: the paths are built one after the other, and a failure at any of them discards
// those already built. An order with three parts whose last folder cannot be named ends up with no
// folder at all, not with two parts' folders.
Folders folders_of(const std::optional<sql::Row>& customer, const sql::Row& order, const std::vector<sql::Row>& items) {
  Folders out;
  if (!customer) return out;
  try {
    const files::DocumentRoots roots = customers::document_roots();
    out.order = files::order_folder(roots, *customer, order);
    for (const sql::Row& item : items) {
      const std::int64_t id = item["id"].as_int();
      out.items[id] = files::order_item_folder(roots, *customer, order, id);
    }
  } catch (const std::exception&) {
    // The map may be half filled at this point. Resetting the whole result keeps the rule that a
    // set order folder comes with a folder for every part.
    out = {};
  }
  return out;
}

// The stored offer, or else an order confirmation found in the order
// folder; none when no such file exists.
std::optional<fs::path> offer_or_confirmation(const sql::Row& order, const std::optional<sql::Row>& customer,
                                              const Folders& folders) {
  // The customer is dereferenced for the offer path and the folder for the directory scan, so both
  // have to be present before either branch runs.
  if (!customer || !folders.order) return std::nullopt;
  std::optional<fs::path> candidate;
  // A set offer number decides the branch for good: if its file is missing, the result is none,
  // and no order confirmation is looked for instead.
  if (truthy(order["offer_number"])) {
    try {
      candidate = files::offer_pdf_path(customers::document_roots(), *customer, order);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    // The expected name is only the starting value. The scan below replaces it as soon as the
    // folder holds any file with the confirmation prefix and a .pdf ending.
    candidate = *folders.order / ("Auftragsbestaetigung-" + formatting::order_label(order["order_number"]) + ".pdf");
    std::vector<std::string> confirmations;
    std::error_code ec;
    // The error_code forms end the loop when the folder is missing or unreadable, where the
    // throwing forms would make the whole page fail.
    for (fs::directory_iterator it(*folders.order, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.starts_with("Auftragsbestaetigung") && file.ends_with(".pdf")) confirmations.push_back(file);
    }
    // Directory order is unspecified, so the smallest name is taken to get the same file on each
    // visit. Names compare byte by byte: "Auftragsbestaetigung-12-b.pdf" comes before
    // "Auftragsbestaetigung-12.pdf", because "-" sorts before ".".
    if (!confirmations.empty())
      candidate = *folders.order / *std::min_element(confirmations.begin(), confirmations.end());
  }
  std::error_code ec;
  // So far the candidate is only a path. This check turns a file that was never written, or a
  // folder of that name, into none.
  if (!fs::is_regular_file(*candidate, ec)) return std::nullopt;
  return candidate;
}

// The payment state of the page. Unlike the list's badge it judges the
// invoice the page has loaded and the offer's payment choice as the payment
// methods resolve it (payment_info::order_choice).
std::string page_payment_state(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& invoice,
                               bool has_payment, std::optional<std::string_view> refund,
                               const std::string& payment_choice) {
  // The checks run from strongest to weakest and the first that applies decides, so their order is
  // part of the rule. An own order never shows a payment state, whatever its payments say.
  if (app::orders::own::is_own(order)) return "keine";
  // A refund outranks "bezahlt": an order that was paid and then refunded reports the refund,
  // although its paid timestamp is still set.
  if (refund) return std::string(*refund);
  const bool invoice_paid = invoice && (*invoice)["status"].is_text() && (*invoice)["status"].as_text() == "bezahlt";
  // A recorded payment counts as paid only while there is no invoice. Once one exists, its own
  // status decides: an order with a payment and an invoice not marked "bezahlt" falls through to
  // "wartend", unless the card payment timestamp is set.
  if (truthy(order["stripe_paid_at"]) || invoice_paid || (!invoice && has_payment)) return "bezahlt";
  // Any of these means that the customer has been asked to pay or has agreed to the offer, so
  // money is expected.
  if (invoice || truthy(order["stripe_payment_link_url"]) || truthy(order["external_invoice_at"]) ||
      truthy(order["offer_accepted_at"]))
    return "wartend";
  // From here on only a sent offer could make the page wait for money. Without one nothing is due
  // yet.
  if (!truthy(order["offer_sent_at"])) return "keine";
  // With a pickup choice a sent offer alone does not put the order on waiting. An invoice or an
  // accepted offer has already returned above.
  if (payment_info::is_pickup(db, payment_choice)) return "keine";
  return "wartend";
}

// The document entry of an invoice or correction invoice: its stored file's
// name and size when it is there, downloaded through the invoice route.
jinja::Value invoice_document(sql::Connection& db, const sql::Row& invoice) {
  const std::string id = support::int_str(invoice["id"].as_int());
  // The fallback name uses the invoice number, or the id when there is none: an invoice with id 7
  // and no number is shown as "Rechnung-7.pdf".
  std::string name =
      "Rechnung-" + (invoice["invoice_number"].is_text() ? invoice["invoice_number"].as_text() : id) + ".pdf";
  std::string size_label;
  try {
    const fs::path path = invoices::invoice_file_path(db, invoice);
    // The name is taken from the path as soon as that can be built, even if no file lies there
    // yet.
    name = path.filename().string();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The label stays empty while the file does not exist, which is the normal case before its
    // first download.
    if (!ec) size_label = files::format_size(static_cast<std::int64_t>(size));
  } catch (const std::exception&) {
    // A number or date that names no file: the route says so on download.
  }
  jinja::Dict d;
  d.set("name", name);
  d.set("size_label", size_label);
  // The third argument is the address to use when the route name cannot be resolved.
  d.set("download_url", nav::url_or("invoices.pdf", {{"invoice_id", id}}, "/rechnungen/" + id + "/pdf"));
  return jinja::Value(std::move(d));
}

// What the order's state allows the page to offer, by the rules the
// actions' routes check (workflow/order_actions): the later status steps, the refusal
// of the step to "fertig" while it stands in the way, and one switch per action.
jinja::Value offered_actions(sql::Connection& db, const sql::Row& order, const std::string& status) {
  // The current status is left out below, so the page never offers a step to where the order
  // already stands.
  jinja::List steps;
  for (const std::string_view step : workflow::allowed_statuses(db, order))
    if (step != status) steps.emplace_back(step);
  // None means either that the step to "fertig" is allowed or that the question does not arise,
  // because the order is already finished or ended in a terminal status. Otherwise it carries the
  // refusal's own text for the page.
  jinja::Value complete_refusal = jinja::Value::none();
  if (status != "fertig" && !orders::contains(orders::RED_TERMINAL_STATUSES, status))
    if (const auto step = workflow::may_step_status(db, order, "fertig"); !step) complete_refusal = step.error();
  // Only whether each check passes is kept here; the reasons for a refusal are dropped.
  jinja::Dict d;
  d.set("steps", jinja::Value(std::move(steps)));
  d.set("complete_refusal", complete_refusal);
  d.set("ship", workflow::may_ship(order).ok());
  d.set("tracking_mail", workflow::may_send_tracking_mail(order).ok());
  d.set("pickup_mail", workflow::may_send_pickup_mail(order).ok());
  d.set("printed_mark", workflow::may_mark_printed(order).ok());
  d.set("abort", workflow::may_abort(order).ok());
  return jinja::Value(std::move(d));
}

// Per print part with a self cost: what its suggestion comes to with its
// markup (the shop's when it has none), in words ("Selbstkosten 9,45 €, mit
// 40 % Marge: 15,75 €"), the percentage in the shop's pricing mode. The
// stored price suggestion stays the self cost; the page shows the price the
// markup makes of it, as the order form fills it.
jinja::Value markup_prices(sql::Connection& db, const sql::Row& order, const std::vector<sql::Row>& items) {
  // Orders that are not priced by markup get an empty mapping, so the page finds no text for any
  // of their parts.
  jinja::Dict out;
  if (!order_editor::priced_by_markup(order)) return jinja::Value(std::move(out));
  const settings::Pricing pricing = settings::get_pricing(db);
  for (const sql::Row& item : items) {
    const sql::Value& self = item["price_suggestion"];
    if (!self.is_number()) continue;
    const sql::Value& own = item["markup_percent"];
    // The part's own markup wins over the shop's, and a stored 0 counts as its own, because the
    // test is for a number and not for a value above zero.
    const std::optional<double> markup = own.is_number() ? std::optional<double>(own.as_double()) : pricing.markup;
    // The price comes from the same function that fills the suggested prices, so the amount in
    // this text and the one in that mapping agree.
    const auto price = order_editor::suggested_price(item, true, pricing.markup);
    // Without a markup from either source there is nothing to explain, so the part is left out
    // rather than shown with a blank percentage.
    if (!markup || !price) continue;
    // A markup is a share of the cost, a margin a share of the price. With a self cost of 9,45 €
    // and a price of 15,75 €, the difference of 6,30 € is a markup of 66,67 % and a margin of 40
    // %. Markup is what is stored, so only the margin mode needs converting.
    const auto percent = pricing.mode == "aufschlag" ? markup : settings::markup_to_margin(*markup);
    if (!percent) continue;
    // "(Voreinstellung)" is added when the percentage comes from the shop's setting, so the reader
    // can tell it from one entered on the part.
    out.set(jinja::Value(static_cast<long long>(item["id"].as_int())),
            "Selbstkosten " + numbers::format_money_de(self.as_double()) + " €, mit " +
                numbers::format_percent_de(*percent) + " % " + (pricing.mode == "aufschlag" ? "Aufschlag" : "Marge") +
                (own.is_number() ? "" : " (Voreinstellung)") + ": " + numbers::format_money_de(*price) + " €");
  }
  return jinja::Value(std::move(out));
}

// Per part, the price its suggestion names (order_editor::suggested_price).
jinja::Value suggested_prices(sql::Connection& db, const sql::Row& order, const std::vector<sql::Row>& items) {
  jinja::Dict out;
  const bool print_parts = order_editor::priced_by_markup(order);
  // The pricing settings are read only for orders priced by markup; for the others the default
  // passed on is none.
  const std::optional<double> markup = print_parts ? settings::get_pricing(db).markup : std::nullopt;
  for (const sql::Row& item : items)
    if (const auto price = order_editor::suggested_price(item, print_parts, markup))
      out.set(jinja::Value(static_cast<long long>(item["id"].as_int())), *price);
  return jinja::Value(std::move(out));
}

// The order's payment with the highest id.
std::optional<sql::Row> latest_payment(sql::Connection& db, std::int64_t order_id) {
  // LIMIT 1 with descending ids makes the newest row win, and none comes back when the order has
  // no payment.
  return db.query_one("SELECT * FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {order_id});
}

}  // namespace

// The customer may be missing, and then folders, files and stored offer documents stay empty. The
// order row has to carry all columns of the table, since the helpers read many of them by name.
jinja::Dict show_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  const std::int64_t order_id = order["id"].as_int();
  const bool own_offers = packages::own_offers(db);

  // A filled credit_for_invoice_id marks a correction invoice. Leaving those out keeps a
  // correction from being taken for the order's invoice, which would change the payment state.
  const std::optional<sql::Row> invoice =
      db.query_one("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL", {order_id});
  const std::vector<sql::Row> credit_notes =
      db.query("SELECT * FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NOT NULL ORDER BY created_at",
               {order_id});
  // True if any payment of the order went through a checkout session, whereas the refund amount
  // below looks at the latest payment only.
  const bool has_stripe_payment =
      db.query_one("SELECT 1 FROM payments WHERE order_id = ? AND stripe_checkout_session_id IS NOT NULL LIMIT 1",
                   {order_id})
          .has_value();
  jinja::Value stripe_refund_amount = jinja::Value::none();
  if (const auto payment = latest_payment(db, order_id)) {
    if (truthy((*payment)["stripe_checkout_session_id"]) && number_or_zero((*payment)["refunded_amount"]) > 0)
      stripe_refund_amount = jinja::Value((*payment)["refunded_amount"].as_double());
  }

  const std::vector<sql::Row> items = order_editor::order_items(db, order_id);
  const Folders folders = folders_of(customer, order, items);
  // Shops without their own offers get a default standing, and the offer lookup is not run for
  // them.
  const offers::OfferStanding standing = own_offers ? offers::offer_standing(db, order) : offers::OfferStanding{};
  // The same files are kept twice: annotated for the template, and as plain entries for the print
  // information further down.
  std::map<std::int64_t, std::vector<files::AnnotatedFileEntry>> item_files;
  std::map<std::int64_t, std::vector<files::FileEntry>> item_file_entries;
  for (const sql::Row& item : items) {
    const std::int64_t id = item["id"].as_int();
    // Indexing creates the entry before the folder is checked. A part without a folder therefore
    // has an empty list in both maps rather than no key.
    auto& annotated = item_files[id];
    auto& plain = item_file_entries[id];
    const auto folder = folders.items.find(id);
    if (folder == folders.items.end()) continue;
    for (const files::FileEntry& f : files::list_files(folder->second)) {
      annotated.push_back(files::annotate_file(f));
      plain.push_back(f);
    }
  }

  // Files lying directly in the order folder rather than in a part's folder. Confirmations and
  // offers are skipped by their prefix, because they belong to the documents and would otherwise
  // show up twice.
  std::vector<files::AnnotatedFileEntry> legacy_files;
  if (folders.order)
    for (const files::FileEntry& f : files::list_files(*folders.order))
      if (!f.name.starts_with("Auftragsbestaetigung") && !f.name.starts_with("Angebot-"))
        legacy_files.push_back(files::annotate_file(f));

  // Documents: the offer or order confirmation, then the invoice and its
  // correction invoices. An invoice's PDF is printed by its download route
  // when it is first asked for, not during a visit of this page: a visit
  // must not wait for the document browser.
  jinja::List documents;
  if (const auto path = offer_or_confirmation(order, customer, folders)) {
    std::error_code ec;
    // The file can vanish between the lookup and this call. The error code then gives a size of 0
    // instead of an exception.
    const auto size = fs::file_size(*path, ec);
    const std::string name = path->filename().string();
    const std::string id = support::int_str(order_id);
    jinja::Dict d;
    d.set("name", name);
    d.set("size_label", files::format_size(ec ? 0 : static_cast<std::int64_t>(size)));
    // The offer that went out and no longer matches is the file the customer
    // holds, kept as it is; the offer address hands out only a matching one.
    if (standing.outdated) d.set("note", "verschickt, passt nicht mehr zum Auftrag");
    d.set("download_url", own_offers && !standing.outdated
                              ? nav::url_or("orders.offer_pdf", {{"order_id", id}, {"download", "1"}},
                                            "/auftraege/" + id + "/angebot/pdf?download=1")
                              : orders::order_file_url(order_id, name));
    documents.push_back(jinja::Value(std::move(d)));
  }
  // Offers that went out before the order changed keep their own files
  // (named by their numbers): the customer may hold any of them.
  if (folders.order && truthy(order["offer_number"])) {
    // The present offer is already covered by the entry above, so its name has to be excluded from
    // the earlier ones.
    const std::string current = "Angebot-" + db::shown_text(order["offer_number"]) + ".pdf";
    // The whole name must match: four digits, a hyphen and at least four more digits.
    // "Angebot-1234-00567.pdf" counts as an earlier offer, "Angebot-1234-56.pdf" and
    // "Angebot-1234-00567-neu.pdf" do not. Being static, the pattern is compiled once.
    static const std::regex numbered_offer(R"(Angebot-\d{4}-\d{4,}\.pdf)");
    std::vector<files::FileEntry> earlier;
    for (const files::FileEntry& f : files::list_files(*folders.order))
      if (f.name != current && std::regex_match(f.name, numbered_offer)) earlier.push_back(f);
    // Names compare as text, so numbers of the same length come out ascending, whatever order the
    // files were listed in.
    std::sort(earlier.begin(), earlier.end(),
              [](const files::FileEntry& a, const files::FileEntry& b) { return a.name < b.name; });
    for (const files::FileEntry& f : earlier) {
      jinja::Dict d;
      d.set("name", f.name);
      d.set("size_label", files::format_size(f.size));
      d.set("note", "frühere Fassung");
      d.set("download_url", orders::order_file_url(order_id, f.name));
      documents.push_back(jinja::Value(std::move(d)));
    }
  }
  if (invoice) {
    // The invoice goes first and its corrections follow by creation time, as the query sorted
    // them. Without an invoice no correction is listed among the documents.
    std::vector<sql::Row> invoice_rows = {*invoice};
    invoice_rows.insert(invoice_rows.end(), credit_notes.begin(), credit_notes.end());
    for (const sql::Row& row : invoice_rows) documents.push_back(invoice_document(db, row));
  }

  const double total_suggestion = order_editor::total_suggested_price(db, order);
  // An order without shipping costs adds 0: parts of 80,00 € stay 80,00 €, and with shipping of
  // 5,90 € they become 85,90 €.
  const double grand_total_suggestion = total_suggestion + number_or_zero(order["shipping_cost"]);
  const std::string back_url = nav::resolve_back(nav::url_or("orders.index", {}, "/auftraege/"));

  const bool is_own = app::orders::own::is_own(order);
  // Own orders run through their own sequence of steps, so the progress bar and the index below
  // depend on this choice.
  std::vector<std::string_view> progress_values;
  if (is_own)
    progress_values.assign(app::orders::own::STATUS_VALUES.begin(), app::orders::own::STATUS_VALUES.end());
  else
    progress_values.assign(orders::PROGRESS_STATUS_VALUES.begin(), orders::PROGRESS_STATUS_VALUES.end());
  const orders::LabelMap labels = orders::status_labels_for(order);
  const std::string status = order["status"].is_text() ? order["status"].as_text() : "";
  jinja::List progress_statuses;
  // Counts from 0, so the third step gives 2. It stays at -1 when the status is not one of the
  // steps, and the template must handle that as "no position".
  long long progress_index = -1;
  for (std::size_t i = 0; i < progress_values.size(); ++i) {
    // A step without an entry in the labels is kept with an empty label, so the index still fits
    // the list.
    std::string label;
    for (const auto& [key, text] : labels)
      if (key == progress_values[i]) label = text;
    progress_statuses.push_back(jinja::Value::tuple({jinja::Value(progress_values[i]), jinja::Value(label)}));
    if (progress_values[i] == status) progress_index = static_cast<long long>(i);
  }

  // The current address can only be asked for during a request. Outside one the timeline gets an
  // empty text in its place.
  const std::vector<orders::TimelineEntry> timeline =
      orders::order_timeline(db, {order, customer, invoice, own_offers, web::has_request_context() ? nav::here() : ""});

  const bool has_payment = workflow::order_has_payment(db, order_id);
  // An aggregate without GROUP BY returns exactly one row even when no payment matches, so the row
  // can be dereferenced below; its sums are then NULL. "pending" becomes 1 as soon as one payment
  // has a refunded amount and a checkout session but no refund id yet, and is NULL otherwise.
  const auto refund_row = db.query_one(
      "SELECT SUM(amount) AS paid_sum, SUM(refunded_amount) AS refunded_sum, "
      "MAX(CASE WHEN refunded_amount > 0 AND stripe_checkout_session_id IS NOT NULL AND stripe_refund_id IS NULL "
      "THEN 1 END) AS pending FROM payments WHERE order_id = ?",
      {order_id});
  const auto refund =
      orders::refund_state((*refund_row)["paid_sum"], (*refund_row)["refunded_sum"], (*refund_row)["pending"]);
  const bool stripe_configured = stripe_client::is_enabled(db);
  const bool stripe_links = stripe_client::links_enabled(db);
  // Taken from the order once and used for the choice, the list of choices and the methods, so
  // that all three judge the same facts.
  const payment_info::OrderFacts order_facts = payment_info::OrderFacts::of(order);
  // Has to be worked out before the payment state, which asks whether this very choice means
  // pickup.
  const std::string payment_choice = payment_info::order_choice(db, order_facts, stripe_links);
  const std::string payment = page_payment_state(db, order, invoice, has_payment, refund, payment_choice);

  // Stays none for customer orders, so the template can tell "does not apply" from costs that add
  // up to 0.
  jinja::Value own_costs = jinja::Value::none();
  if (is_own) {
    // Sums over all parts; a cost that was never stored adds 0.
    double material = 0, electricity = 0, machine = 0;
    for (const sql::Row& item : items) {
      material += number_or_zero(item["material_cost"]);
      electricity += number_or_zero(item["electricity_cost"]);
      machine += number_or_zero(item["machine_cost"]);
    }
    jinja::Dict d;
    d.set("material", material);
    d.set("electricity", electricity);
    d.set("machine", machine);
    own_costs = jinja::Value(std::move(d));
  }

  const order_editor::DeliverySummary delivery = order_editor::delivery_summary(order);
  jinja::Dict delivery_value;
  delivery_value.set("display", delivery.display);
  // None is passed on as such instead of 0, which would read as a real number of days.
  delivery_value.set("effective_days", delivery.effective_days
                                           ? jinja::Value(static_cast<long long>(*delivery.effective_days))
                                           : jinja::Value::none());
  delivery_value.set("baseline_days", delivery.baseline_days
                                          ? jinja::Value(static_cast<long long>(*delivery.baseline_days))
                                          : jinja::Value::none());
  delivery_value.set("is_override", delivery.is_override);
  delivery_value.set("digital", delivery.digital);

  jinja::Dict item_files_value;
  for (const auto& [id, entries] : item_files)
    item_files_value.set(jinja::Value(static_cast<long long>(id)), files_value(entries));
  jinja::Dict print_info_value;
  // The callback uses at(), which throws for a part without a folder. It may only be asked about
  // parts that have one; those without come in with an empty file list.
  for (const auto& [id, summary] : print_files::print_info_for_items(
           items, item_file_entries, [&folders](std::int64_t id) { return folders.items.at(id); }))
    print_info_value.set(jinja::Value(static_cast<long long>(id)), jinja::Value(print_files::to_json(summary)));

  const auto deletable = workflow::may_delete_order(db, order);
  // One check yields both the reason and, further down, the switch for deleting, so the two cannot
  // contradict each other.
  const jinja::Value delete_blocked_reason = deletable ? jinja::Value::none() : jinja::Value(deletable.error());
  jinja::List legal_docs;
  for (const auto& [label, path] : workflow::order_offer_legal_docs(db, order))
    legal_docs.push_back(jinja::Value::tuple({jinja::Value(label), jinja::Value(path.string())}));

  jinja::Dict c;
  c.set("order", row_value(order));
  c.set("order_title", order_editor::order_title_of(items));
  c.set("customer", row_value(customer));
  c.set("payment", payment);
  c.set("payment_dots", map_value(orders::PAYMENT_STATUS_DOTS));
  c.set("payment_labels", map_value(orders::PAYMENT_STATUS_LABELS));
  c.set("status_dots", map_value(orders::STATUS_DOTS));
  c.set("has_payment", has_payment);
  const bool standard = order["order_type"].is_text() && order["order_type"].as_text() == "standard";
  // The lookup for the contract runs only for orders of type "standard", thanks to the short
  // circuit.
  c.set("standard_contract", standard && workflow::standard_contract_exists(db, order));
  c.set("is_own", is_own);
  c.set("article_info", json_map_value(order_editor::article_info(db, items)));
  c.set("part_filaments", json_map_value(order_editor::part_filaments(items)));
  c.set("own_costs", own_costs);
  c.set("progress_statuses", jinja::Value(std::move(progress_statuses)));
  c.set("progress_index", progress_index);
  c.set("all_status_labels", map_value(labels));
  // The same labelling rules as above, but starting from the stepper's own set of labels, so a
  // step may read differently there.
  c.set("stepper_status_labels",
        map_value(orders::status_labels_for(order, orders::to_label_map(orders::STEPPER_STATUS_LABELS))));
  {
    jinja::List red;
    for (std::string_view s : orders::RED_TERMINAL_STATUSES) red.emplace_back(s);
    c.set("red_terminal_statuses", jinja::Value(std::move(red)));
  }
  // Deletion is allowed exactly when there is no reason against it.
  c.set("can_delete", delete_blocked_reason.is_none());
  c.set("delete_blocked_reason", delete_blocked_reason);
  c.set("timeline", orders::timeline_value(timeline));
  c.set("credit_notes", rows_value(credit_notes));
  c.set("item_files", jinja::Value(std::move(item_files_value)));
  c.set("filament_colors", map_value(app::costing::filaments::color_hex_by_name(db)));
  c.set("print_info", jinja::Value(std::move(print_info_value)));
  c.set("planned", json_map_value(order_editor::planned_labels(db, items)));
  c.set("legacy_files", files_value(legacy_files));
  c.set("documents", jinja::Value(std::move(documents)));
  // Becomes none when there is no invoice, which the template can test directly.
  c.set("invoice", row_value(invoice));
  c.set("items", rows_value(items));
  c.set("total_suggestion", total_suggestion);
  c.set("grand_total_suggestion", grand_total_suggestion);
  c.set("order_amount", order_editor::order_amount(db, order));
  c.set("delivery", jinja::Value(std::move(delivery_value)));
  c.set("stripe_configured", stripe_configured);
  c.set("stripe_links", stripe_links);
  jinja::List choices;
  for (const auto& [key, label] : payment_info::order_choices(db, order_facts, stripe_links))
    choices.push_back(jinja::Value(jinja::List{jinja::Value(key), jinja::Value(label)}));
  c.set("payment_choices", jinja::Value(std::move(choices)));
  c.set("offer_legal_docs", jinja::Value(std::move(legal_docs)));
  c.set("payment_choice", payment_choice);
  // These two choices get no label of their own; for any other the label is looked up.
  const bool all_or_stripe = payment_choice == payment_info::ALL || payment_choice == payment_info::STRIPE;
  c.set("payment_choice_label", all_or_stripe ? std::string() : payment_info::label(db, payment_choice));
  c.set("payment_choice_pickup", payment_info::is_pickup(db, payment_choice));
  c.set("payment_info_ok", payment_info::is_configured(db));
  {
    jinja::List missing;
    // Missing company details matter only until the invoice exists, so the list stays empty
    // afterwards.
    if (!invoice)
      for (const std::string& label : readiness::missing_invoice_company_fields(db)) missing.emplace_back(label);
    c.set("invoice_company_missing", jinja::Value(std::move(missing)));
  }
  // Parts without a price hold the invoice, the offer and the card payment
  // link back, and the amount is not known until they have one: the page
  // says which before any of them is asked for.
  {
    // With an invoice the check is skipped. The list is then empty, so the three refusals are none
    // and no part is reported as unpriced.
    const std::vector<std::string> lines =
        invoice ? std::vector<std::string>{} : order_editor::unpriced_lines(db, order);
    // Builds the same list of parts into a message for each waiting step; only the wording passed
    // in differs.
    const auto refusal = [&](std::string_view waiting) {
      return lines.empty() ? jinja::Value::none() : jinja::Value(order_editor::unpriced_message(lines, waiting));
    };
    c.set("invoice_unpriced", refusal(order_editor::INVOICE_WAITS_FOR_PRICES));
    c.set("offer_unpriced", refusal(order_editor::OFFER_WAITS_FOR_PRICES));
    c.set("link_unpriced", refusal(order_editor::LINK_WAITS_FOR_PRICES));
    jinja::List unpriced;
    for (const std::string& part : lines) unpriced.emplace_back(part);
    c.set("amount_unpriced", jinja::Value(std::move(unpriced)));
  }
  {
    jinja::Dict d;
    d.set("sent", standing.sent);
    d.set("outdated", standing.outdated);
    d.set("sent_number", standing.sent_number);
    d.set("message", standing.outdated ? jinja::Value(offers::outdated_offer_message(standing.sent_number))
                                       : jinja::Value::none());
    c.set("offer_standing", jinja::Value(std::move(d)));
  }
  // Worked out only when the customer may choose among all methods. With a single fixed choice the
  // pickup switch set above already answers the question.
  bool has_cash = false;
  if (payment_choice == payment_info::ALL)
    for (const std::string& method : payment_info::methods_for(db, payment_info::ALL, &order_facts))
      has_cash = has_cash || payment_info::is_pickup(db, method);
  c.set("payment_has_cash", has_cash);
  c.set("has_stripe_payment", has_stripe_payment);
  c.set("stripe_refund_amount", stripe_refund_amount);
  c.set("email_configured", app::mail::client::is_enabled(db));
  c.set("back_url", back_url);
  c.set("offered", offered_actions(db, order, status));
  c.set("markup_prices", markup_prices(db, order, items));
  c.set("suggested_prices", suggested_prices(db, order, items));
  // Card payment links stay switched on without a provider key: the page
  // says what is missing instead of offering nothing without a word.
  c.set("card_link_needs_key",
        !is_own && !stripe_configured && db::get_setting(db, stripe_client::OFFER_SETTING).value_or("") != "0");
  // Merged into the same flat context, so the keys of the digital panel must not repeat a name
  // used above.
  for (const auto& [key, value] : _digital_context(db, order, customer)) c.set(key, value);
  return c;
}

}  // namespace app::order_pages
