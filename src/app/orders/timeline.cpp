/*
 * Turns an order's event rows into the entries its page shows and then into template values.
 * order_timeline reads the rows in time order, lets offer_numbers work out across the whole list
 * which offer each event concerns, then builds the entries one by one. An entry starts from the
 * fixed label and state of its event type, is adjusted by the event's metadata and the order's
 * present row, and last gets its document reference. The URL helpers answer none where there is
 * nothing to link, and the entry then stays without a link. timeline_value does no lookups of its
 * own.
 */
#include "app/orders/timeline.h"

#include <filesystem>
#include <map>
#include <vector>

#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/orders/event_log.h"
#include "app/orders/files.h"
#include "app/customers/records.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/numbers.h"
#include "web/form_data.h"

namespace app::orders {

namespace {

namespace fs = std::filesystem;
using Json = support::json::Value;

using db::truthy;

using db::shown_text;

using support::json::truthy;

// The pointer leads into `meta` itself, so it holds only as long as that object is neither reset
// nor destroyed. Null stands for missing metadata and for a missing key alike.
const Json* member(const std::optional<Json>& meta, const char* key) {
  if (!meta) return nullptr;
  const auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

// A string is taken out by value because dump() would put JSON quotes around it.
std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return support::int_str(value.get<std::int64_t>());
  return value.dump();
}

// `back` is an address of its own; in the fallback path it is percent-encoded so that a "?" or "&"
// in it stays part of the value.
std::optional<std::string> invoice_page_url(const std::string& id, const std::string& back) {
  return nav::url_or("invoices.show", {{"invoice_id", id}, {"back", back}},
                     "/rechnungen/" + id + "?back=" + web::percent_encode(back, ""));
}

// The address of the offer: its PDF route while offers are made in the
// program, else the stored file when there is one.
std::optional<std::string> offer_url(const TimelineInput& in) {
  const std::string order_id = support::int_str(in.order["id"].as_int());
  // The PDF route needs neither customer nor stored file, so this answer comes before both checks.
  if (in.own_offers)
    return nav::url_or("orders.offer_pdf", {{"order_id", order_id}}, "/auftraege/" + order_id + "/angebot/pdf");
  if (!in.customer) return std::nullopt;
  try {
    const fs::path path = files::offer_pdf_path(customers::document_roots(), *in.customer, in.order);
    // With an error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return order_file_url(in.order["id"].as_int(), path.filename().string());
  } catch (const std::exception&) {
    return std::nullopt;  // an offer number that cannot name a file
  }
}

// The address of an earlier offer of the order, one that a changed order
// replaced by a new number: its own file in the order's folder, when it is
// there.
std::optional<std::string> earlier_offer_url(const TimelineInput& in, const std::string& number) {
  if (!in.customer) return std::nullopt;
  try {
    const std::optional<fs::path> path = files::file_in_folder(
        files::order_folder(customers::document_roots(), *in.customer, in.order), "Angebot-" + number + ".pdf");
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
    return order_file_url(in.order["id"].as_int(), path->filename().string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The offer number each offer event is about, by event id. An event records
// its number when the offer was numbered anew after the order changed (its
// "offer_number", the new offer's event also the number it "replaces"); an
// event without one is about the number in force at its time: the order's
// own, or the one a later new number replaced.
std::map<std::int64_t, std::string> offer_numbers(const std::vector<sql::Row>& events, const sql::Row& order) {
  // Walks from the newest event back, starting with the order's present number. Example: the order
  // has "12", and its log holds created, sent, then created with offer_number "12" and replaces
  // "11". The last event gets "12" and sets the number in force to "11", which the two older
  // events, having none of their own, then receive.
  std::map<std::int64_t, std::string> out;
  std::string in_force = shown_text(order["offer_number"]);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const std::string type = shown_text((*it)["event_type"]);
    if (type != "offer_created" && type != "offer_sent") continue;
    const std::optional<Json> meta = workflow::event_metadata(*it);
    const Json* own = member(meta, "offer_number");
    // Assigned before the number in force steps back, so a replacing event keeps the new number
    // and only older events see the replaced one.
    out[(*it)["id"].as_int()] = own && own->is_string() ? own->get<std::string>() : in_force;
    if (const Json* replaced = member(meta, "replaces"); type == "offer_created" && replaced && replaced->is_string())
      in_force = replaced->get<std::string>();
  }
  return out;
}

std::string sent_suffix(const std::string& type, const std::optional<Json>& meta, const char* created_type) {
  if (type == created_type) return "erstellt";
  return truthy(member(meta, "manual")) ? "selbst verschickt" : "gesendet";
}

}  // namespace

std::vector<TimelineEntry> order_timeline(sql::Connection& db, const TimelineInput& in) {
  std::vector<TimelineEntry> out;
  const std::int64_t order_id = in.order["id"].as_int();
  const std::string status = shown_text(in.order["status"]);
  // The id settles the order of events with the same time; offer_numbers relies on this sequence
  // when it walks backwards.
  const std::vector<sql::Row> events =
      db.query("SELECT * FROM order_status_history WHERE order_id = ? ORDER BY created_at, id", {order_id});
  // Needs the complete list, since an event's number can depend on a later replacement.
  const std::map<std::int64_t, std::string> numbers = offer_numbers(events, in.order);
  const std::string current_offer = shown_text(in.order["offer_number"]);
  for (const sql::Row& event : events) {
    const std::string type = shown_text(event["event_type"]);
    if (type == "payment_pending" || type == "stripe_refund_failed") continue;
    std::optional<Json> meta = workflow::event_metadata(event);
    // The label of a card refund needs its amount.
    if (type == "stripe_refund") {
      // Dropping the metadata here leaves such a refund with its general label, and lets the label
      // step below read the amount as a number without checking again.
      const Json* amount = member(meta, "amount");
      if (!amount || !amount->is_number()) meta.reset();
    }

    const EventMeta known = event_meta(type);
    TimelineEntry entry;
    entry.label = std::string(known.label);
    entry.state = std::string(known.state);
    entry.created_at = shown_text(event["created_at"]);
    entry.event_type = type;

    if (type == "shipped") {
      entry.label = shipped_label(in.order);
    } else if (type == "status_reset") {
      // A status without a known label keeps the general text of the event type.
      if (const auto label = lookup(ALL_STATUS_LABELS, shown_text(event["new_status"])))
        entry.label = "Status zurückgesetzt auf „" + std::string(*label) + "“";
    } else if (type == "stripe_refund") {
      if (meta)
        entry.label =
            "Über Stripe erstattet (" + numbers::format_money_de(member(meta, "amount")->get<double>()) + " €)";
    } else if (type == "payment_received") {
      if (truthy(member(meta, "after_expiry"))) {
        // The event keeps its after_expiry mark for good, while the order's flag is cleared once
        // the late payment is accepted or refunded. The entry is therefore red only while that
        // decision is open.
        if (truthy(in.order["payment_after_expiry"])) {
          entry.label = "Zahlung nach Fristablauf – manuell prüfen";
          entry.state = "red";
        } else {
          entry.label = "Zahlung nach Fristablauf eingegangen";
        }
      }
    } else if (type == "production_started") {
      // Production counts as pending only while the order is still in that status; afterwards the
      // state of the event type stands.
      if (status == "in_arbeit") entry.state = "pending";
    } else if (type == "return_pending") {
      // While the withdrawal is open the event type's own label and state hold; any other status
      // shows the return as done.
      if (status != "widerruf_offen") {
        entry.label = "Rücksendung erhalten";
        entry.state = "done";
      }
    }

    // Set only for these two types and only with an invoice at hand; the document step below takes
    // a set id as its sign to refer to the invoice.
    if (in.invoice && (type == "invoice_created" || type == "invoice_sent"))
      entry.invoice_id = (*in.invoice)["id"].as_int();

    if ((type == "offer_created" || type == "offer_sent") && truthy(in.order["offer_number"])) {
      // at() finds an entry for each event reaching this line, because offer_numbers fills the map
      // for the same two types from the same rows.
      const std::string number = numbers.at(event["id"].as_int());
      entry.doc =
          DocumentReference{"Angebot", number, number == current_offer ? offer_url(in) : earlier_offer_url(in, number),
                            sent_suffix(type, meta, "offer_created")};
    } else if (entry.invoice_id) {
      const std::string id = support::int_str(*entry.invoice_id);
      entry.doc = DocumentReference{"Rechnung", shown_text((*in.invoice)["invoice_number"]),
                                    invoice_page_url(id, in.back), sent_suffix(type, meta, "invoice_created")};
    } else if (type == "credit_note_sent" && truthy(member(meta, "invoice_number"))) {
      // Number and id come from the event, since the invoice handed in is never a correction
      // invoice. Without an id the number is shown unlinked.
      const Json* id = member(meta, "invoice_id");
      entry.doc = DocumentReference{"Korrekturrechnung", json_text(*member(meta, "invoice_number")),
                                    truthy(id) ? invoice_page_url(json_text(*id), in.back) : std::nullopt, "gesendet"};
    } else if ((type == "offer_external" || type == "invoice_external") && truthy(member(meta, "number"))) {
      // The number is the one the event recorded, so noting another number on the order later
      // leaves this entry as it was.
      entry.doc = DocumentReference{type == "offer_external" ? "Angebot" : "Rechnung",
                                    json_text(*member(meta, "number")), std::nullopt, "aus eigenem Programm"};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Each entry carries the same keys; a missing invoice, document or link is set to none rather than
// left out.
jinja::Value timeline_value(const std::vector<TimelineEntry>& entries) {
  jinja::List list;
  list.reserve(entries.size());
  for (const TimelineEntry& e : entries) {
    jinja::Dict d;
    d.set("label", e.label);
    d.set("state", e.state);
    d.set("created_at", e.created_at);
    d.set("invoice_id", e.invoice_id ? jinja::Value(static_cast<long long>(*e.invoice_id)) : jinja::Value::none());
    if (e.doc) {
      jinja::Dict doc;
      doc.set("prefix", e.doc->prefix);
      doc.set("number", e.doc->number);
      doc.set("url", e.doc->url ? jinja::Value(*e.doc->url) : jinja::Value::none());
      doc.set("suffix", e.doc->suffix);
      d.set("doc", jinja::Value(std::move(doc)));
    } else {
      d.set("doc", jinja::Value::none());
    }
    d.set("event_type", e.event_type);
    list.push_back(jinja::Value(std::move(d)));
  }
  return jinja::Value(std::move(list));
}

}  // namespace app::orders
