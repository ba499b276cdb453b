#pragma once
// The history of an order as the order page shows it: one entry per event of
// the order event log, oldest first, with its German label, its state (done,
// pending, red) and, for offer, invoice and correction-invoice events, a
// reference to the document. Worked out on every visit from the log and the
// order as it stands now, so some entries read differently once the order
// has moved on. Reads only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jinja/value.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::orders {

struct DocumentReference {
  std::string prefix;  // "Angebot", "Rechnung" or "Korrekturrechnung"
  std::string number;
  std::optional<std::string> url;  // none when there is nothing to link
  std::string suffix;              // "erstellt", "gesendet", "selbst verschickt", "aus eigenem Programm"
  bool operator==(const DocumentReference&) const = default;
};

struct TimelineEntry {
  std::string label;
  std::string state;
  std::string created_at;
  std::optional<std::int64_t> invoice_id;
  std::optional<DocumentReference> doc;
  std::string event_type;
};

// What the timeline needs of the page: the order, its customer (none when
// the row is gone), its invoice (not a correction invoice; none without),
// whether offers are made in the program, and the address of the page being
// shown (the invoice page's way back).
struct TimelineInput {
  const sql::Row& order;
  const std::optional<sql::Row>& customer;
  const std::optional<sql::Row>& invoice;
  bool own_offers = true;
  std::string back;
};

// The entries of the order's events, by time and then by id. Metadata that
// is not a JSON object, and a card refund without a readable amount, count
// as no metadata.
std::vector<TimelineEntry> order_timeline(sql::Connection& db, const TimelineInput& input);

jinja::Value timeline_value(const std::vector<TimelineEntry>& entries);

}  // namespace app::orders
