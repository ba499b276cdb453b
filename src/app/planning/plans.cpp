// The planning board's writes: a part's planned slot and blocked times.
#include "app/planning/plans.h"

#include "app/planning/board.h"
#include "app/print_data/util.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::planning {

namespace {

// A printer id as a form sends it: ASCII digits naming an existing printer.
std::optional<std::int64_t> existing_printer(sql::Connection& db, std::string_view text) {
  // Blank text, a bad number and an id without a row all give nullopt, so callers cannot tell "no
  // printer chosen" from "unknown printer".
  text = support::text::strip(text);
  if (text.empty()) return std::nullopt;
  // Signs, points and inner blanks end here, so "-1" or "+3" names no printer, whatever parse_int
  // would accept.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const std::optional<std::int64_t> id = support::parse_int(text);
  if (!id) return std::nullopt;
  if (!db.query_one("SELECT id FROM printers WHERE id = ?", {*id})) return std::nullopt;
  return id;
}

// The keys must match the placeholders in both create_block and save_block. A missing note or
// printer is bound as an empty sql::Value, not as "" or 0.
sql::Params block_params(const BlockFields& f) {
  return sql::Params::named({{"title", f.title},
                             {"note", f.note ? sql::Value(*f.note) : sql::Value()},
                             {"start", f.start},
                             {"hours", f.hours},
                             {"printer_id", f.printer_id ? sql::Value(*f.printer_id) : sql::Value()}});
}

}  // namespace

// IS NOT also holds for an order without a type, where <> would give NULL and drop the part. A
// standard part whose print time is NULL or 0 fails the second condition and gives nullopt.
std::optional<support::Outcome<PartPlan>> plan_part(sql::Connection& db, std::int64_t item_id, std::string_view start,
                                                    std::string_view printer) {
  // Parts of standard orders are planned only when they have a print time.
  const auto part = db.query_one(
      "SELECT oi.id FROM order_items oi JOIN orders o ON o.id = oi.order_id "
      "WHERE oi.id = ? AND (o.order_type IS NOT ? OR oi.print_time_hours > 0)",
      {item_id, std::string("standard")});
  if (!part) return std::nullopt;

  PartPlan plan;
  const std::string_view start_text = support::text::strip(start);
  if (!start_text.empty()) {
    const std::optional<PlannedTime> parsed = parse_planned_start(start_text);
    // Refused before the transaction, so a mistyped start leaves the stored plan as it was.
    if (!parsed) return support::Outcome<PartPlan>::refused("Ungültige Startzeit.");
    // Stored in padded form, not as typed: "2025-3-4T9:5" becomes "2025-03-04T09:05". With fixed
    // widths, text order is also time order.
    plan.start = format_planned(*parsed);
  }
  // A printer only goes with a start.
  if (plan.start) plan.printer = existing_printer(db, printer);
  // Both columns are written every time, so an empty start also removes the old printer, and an
  // unknown printer replaces the old one with none.
  db.transaction([&] {
    db.execute("UPDATE order_items SET planned_start = ?, planned_printer_id = ? WHERE id = ?",
               {plan.start ? sql::Value(*plan.start) : sql::Value(),
                plan.printer ? sql::Value(*plan.printer) : sql::Value(), item_id});
  });
  return support::Outcome<PartPlan>::ok(std::move(plan));
}

support::Outcome<BlockFields> _block_from_form(sql::Connection& db, const web::MultiDict& form) {
  using app::print_data::util::first_chars;
  BlockFields fields;
  // Stripped first, so leading blanks do not use up the limit. A title that is too long is cut,
  // not refused.
  fields.title = first_chars(support::text::strip(form.get("title", "")), BLOCK_TITLE_MAX);
  const std::string note = first_chars(support::text::strip(form.get("note", "")), BLOCK_NOTE_MAX);
  if (!note.empty()) fields.note = note;
  const std::optional<PlannedTime> start = parse_planned_start(support::text::strip(form.get("start", "")));
  std::string hours_text = form.get("hours", "");
  // Accepts the German decimal comma: "1,5" is read as 1.5.
  for (char& c : hours_text)
    if (c == ',') c = '.';
  // Unreadable or empty text counts as 0 hours, which is below 0.25 and so ends in the duration
  // message.
  const double hours = support::parse_float(hours_text).value_or(0.0);

  if (fields.title.empty()) return support::Outcome<BlockFields>::refused("Bitte eine Bezeichnung eingeben.");
  if (!start) return support::Outcome<BlockFields>::refused("Ungültige Startzeit.");
  // Written so that not-a-number fails as well.
  if (!(hours >= 0.25 && hours <= 240))
    return support::Outcome<BlockFields>::refused("Die Dauer muss zwischen 15 Minuten und 240 Stunden liegen.");
  // An unknown printer is no reason to refuse: the block is then kept without one.
  fields.printer_id = existing_printer(db, form.get("printer", ""));
  fields.start = format_planned(*start);
  fields.hours = hours;
  return support::Outcome<BlockFields>::ok(std::move(fields));
}

support::Outcome<std::int64_t> create_block(sql::Connection& db, const web::MultiDict& form) {
  const auto fields = _block_from_form(db, form);
  if (!fields) return support::Outcome<std::int64_t>::refused(fields.errors());
  const sql::Params params = block_params(fields.value());
  std::int64_t id = 0;
  db.transaction([&] {
    db.execute(
        "INSERT INTO printer_blocks (title, note, start, hours, printer_id) "
        "VALUES (:title, :note, :start, :hours, :printer_id)",
        params);
    // Read inside the transaction, directly after the INSERT, because a later insert on the same
    // connection would change it.
    id = db.last_insert_rowid();
  });
  return support::Outcome<std::int64_t>::ok(id);
}

std::optional<support::Outcome<>> save_block(sql::Connection& db, std::int64_t block_id, const web::MultiDict& form) {
  // Checked before the form, so an unknown id gives nullopt even when the form is faulty too.
  if (!db.query_one("SELECT id FROM printer_blocks WHERE id = ?", {block_id})) return std::nullopt;
  const auto fields = _block_from_form(db, form);
  if (!fields) return support::Outcome<>::refused(fields.errors());
  sql::Params params = block_params(fields.value());
  // Only the UPDATE has :id, so it is added here and not in block_params.
  params.set("id", block_id);
  db.transaction([&] {
    db.execute(
        "UPDATE printer_blocks SET title = :title, note = :note, start = :start, hours = :hours, "
        "printer_id = :printer_id WHERE id = :id",
        params);
  });
  return support::Outcome<>::ok({});
}

void delete_block(sql::Connection& db, std::int64_t block_id) {
  // Needs no lookup as in save_block, since a DELETE that matches no row is no error in SQL.
  db.transaction([&] { db.execute("DELETE FROM printer_blocks WHERE id = ?", {block_id}); });
}

}  // namespace app::planning
