// Planned times and their labels, and the checks of a blocked-time form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/order_editor/amounts.h"
#include "app/order_editor/details.h"
#include "app/planning/board.h"
#include "app/planning/plans.h"
#include "common/local_time.h"
#include "fixture.h"

namespace {

using namespace app::planning;
using test_common::local_time;

// Runs a text through the parser and the formatter in one go, so a single string tells both
// whether it was accepted and how it is written back. "2025-3-4T9:5" comes out as
// "2025-03-04T09:05", a refused text as "none", which can't be mistaken for a formatted time.
std::string parsed(const std::string& text) {
  const auto when = parse_planned_start(text);
  return when ? format_planned(*when) : "none";
}

// Month, day, hour and minute may have one or two digits, the year needs exactly four and starts
// at 0001. Digits in the right places are not enough: the date must exist, so 29 February passes
// for 2024 while 30 February is refused. Blanks at either end are refused here, although the block
// form further down trims them first.
TEST(PlannedStart, StrictFormWrittenBackZeroPadded) {
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {
      {"2025-03-04T09:05", "2025-03-04T09:05"},
      {"2025-3-4T9:5", "2025-03-04T09:05"},
      {"2024-02-29T23:59", "2024-02-29T23:59"},
      {"2025-12-31T0:0", "2025-12-31T00:00"},
      {"0001-01-01T00:00", "0001-01-01T00:00"},
      {"2025-03-04T09:05:00", "none"},  // seconds
      {"2025-03-04T09:05Z", "none"},    // zone
      {"2025-03-04T09:05+01:00", "none"},
      {"2025-03-04 09:05", "none"},  // blank instead of the T
      {"2025-03-04t09:05", "none"},
      {"2025-02-30T10:00", "none"},  // no such day
      {"2025-13-01T10:00", "none"},
      {"2025-00-01T10:00", "none"},
      {"2025-03-04T24:00", "none"},
      {"2025-03-04T10:60", "none"},
      {"25-03-04T10:00", "none"},
      {"02025-03-04T10:00", "none"},
      {"0000-03-04T10:00", "none"},
      {"2025-003-04T10:00", "none"},
      {"2025-03-04T10:5 ", "none"},
      {" 2025-03-04T10:05", "none"},
      {"2025-03- 4T10:05", "none"},
      {"2025-03-04T10", "none"},
      {"2025-03-04", "none"},
      {"", "none"},
      {"2025-03-0\xd9\xa4T10:05", "none"},  // an Arabic-Indic digit
  };
  // The input goes into the failure message because many rows share the result "none".
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.stored) << c.text;
}

class Labels : public ::testing::Test {
 protected:
  // Fixture members are built before the test body runs and destroyed after it, so this object is
  // alive during each call of local_time and planned_label in the tests.
  planning_test::PinnedZone zone;
  sql::Connection db{":memory:"};

  // Builds a row with the column names that planned_label is given, without creating a table: the
  // values are bound as parameters and selected straight back. A SELECT without FROM yields one
  // row, which is why the result can be dereferenced at once. Leaving out the printer binds an
  // empty value.
  sql::Row item(sql::Value start, sql::Value hours, sql::Value printer = {}) {
    return *db.query_one("SELECT ? AS planned_start, ? AS print_time_hours, ? AS planned_printer_id",
                         {start, hours, printer});
  }
};

// The end is the start plus the print time. If it falls on the same day, only the end time follows
// the dash; otherwise the dash gets blanks and the weekday is added: 09:30 plus 16 hours is 25:30,
// shown as "Sa 01:30". Seconds are cut, not rounded: 22:00 plus 1.999 hours is 23:59:56 and stays
// 23:59, still on the same day.
TEST_F(Labels, TextOfTheSlot) {
  const auto now = local_time(2025, 1, 1, 12);
  const struct {
    sql::Value start;
    sql::Value hours;
    const char* text;
  } cases[] = {
      {"2025-03-14T09:30", 4.5, "Fr 14.03. 09:30\u201314:00"},
      {"2025-03-14T09:30", 16.0, "Fr 14.03. 09:30 \u2013 Sa 01:30"},
      {"2025-03-14T22:00", 2.0, "Fr 14.03. 22:00 \u2013 Sa 00:00"},  // midnight is the next day
      {"2025-03-14T22:00", 1.999, "Fr 14.03. 22:00\u201323:59"},
      {"2025-03-14T09:30", 0.0, "Fr 14.03. 09:30\u201309:30"},
      {"2025-03-14T09:30", sql::Value(), "Fr 14.03. 09:30\u201309:30"},
      {"2025-3-9T7:5", 1.0, "So 09.03. 07:05\u201308:05"},
      {"2025-03-14T09:30", 48.0, "Fr 14.03. 09:30 \u2013 So 09:30"},
      // A print time that leaves the calendar counts as none instead of failing the page.
      {"2025-03-14T09:30", 1e300, "Fr 14.03. 09:30\u201309:30"},
      {"2025-03-14T09:30", std::numeric_limits<double>::infinity(), "Fr 14.03. 09:30\u201309:30"},
  };
  for (const auto& c : cases) {
    const auto label = planned_label(item(c.start, c.hours), nullptr, now);
    // Stops the test when there is no label, since the next line dereferences it.
    ASSERT_TRUE(label) << c.text;
    EXPECT_EQ(label->text, c.text);
  }
  // The date member is zero-padded as well, even if the stored start is not, so it can be compared
  // with other dates as text.
  const auto label = planned_label(item("2025-3-9T7:5", 1.0), nullptr, now);
  EXPECT_EQ(label->date, "2025-03-09");
}

// An empty value, an empty text, a start with seconds, a day that does not exist and a number in
// place of text all end the same way: no label and no exception.
TEST_F(Labels, NoLabelWithoutAValidStart) {
  for (const sql::Value& start : {sql::Value(), sql::Value(""), sql::Value("2025-03-14T09:30:00"),
                                  sql::Value("2025-02-30T10:00"), sql::Value(17)})
    EXPECT_FALSE(planned_label(item(start, 2.0))) << start.repr();
}

// A slot is past when its end lies strictly before now. At 10:00:30 a slot ending at 10:00 is past
// and one ending at 10:01 is not. The slots without duration show the edge: ending at the very
// second of now is not past, one second later is.
TEST_F(Labels, PastOnlyOnceTheSlotHasEnded) {
  const auto now = local_time(2025, 3, 14, 10, 0, 30);
  EXPECT_TRUE(planned_label(item("2025-03-14T08:00", 2.0), nullptr, now)->past);
  EXPECT_FALSE(planned_label(item("2025-03-14T08:01", 2.0), nullptr, now)->past);
  EXPECT_FALSE(planned_label(item("2025-03-14T10:00", 0.0), nullptr, local_time(2025, 3, 14, 10, 0, 0))->past);
  EXPECT_TRUE(planned_label(item("2025-03-14T10:00", 0.0), nullptr, local_time(2025, 3, 14, 10, 0, 1))->past);
  EXPECT_FALSE(planned_label(item("2025-03-15T08:00", 1.0), nullptr, now)->past);
}

// The name appears when the map holds more than one printer and also contains the planned id. No
// map, a single printer, no planned printer or an unknown id each leave it empty, and the label
// itself is still made.
TEST_F(Labels, PrinterNamedOnlyAmongSeveralPrinters) {
  const std::map<std::int64_t, std::string> one = {{3, "X1C"}};
  const std::map<std::int64_t, std::string> two = {{3, "X1C"}, {4, "P1S"}};
  const struct {
    // Points at the maps above, which therefore have to outlive the table.
    const std::map<std::int64_t, std::string>* names;
    sql::Value printer;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, 3, std::nullopt},         {&one, 3, std::nullopt}, {&two, 3, "X1C"}, {&two, 4, "P1S"},
      {&two, sql::Value(), std::nullopt}, {&two, 9, std::nullopt},  // a printer removed since
  };
  for (const auto& c : cases) {
    const auto label = planned_label(item("2025-03-14T09:30", 1.0, c.printer), c.names);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->printer, c.expected) << c.printer.repr();
  }
}

// Adds nothing to its base; it gives these tests their own suite name and the base's database and
// helpers for adding printers, orders and parts.
class BlockForm : public planning_test::BoardApp {};

// The checks stop at the first failure. In the first row all three fields are wrong, yet only the
// title is reported; in the fourth, start and duration are wrong and only the start is. A missing
// title counts like an empty one, and so does one made of blanks, including the wide blank U+3000.
TEST_F(BlockForm, FirstFailingCheckInOrderTitleStartDuration) {
  const struct {
    web::MultiDict form;
    const char* error;
  } cases[] = {
      {{{"title", ""}, {"start", "x"}, {"hours", ""}}, "Bitte eine Bezeichnung eingeben."},
      {{{"title", " \u3000 "}, {"start", "2025-03-04T09:05"}, {"hours", "1"}}, "Bitte eine Bezeichnung eingeben."},
      {{{"start", "2025-03-04T09:05"}, {"hours", "1"}}, "Bitte eine Bezeichnung eingeben."},
      {{{"title", "Wartung"}, {"start", ""}, {"hours", "abc"}}, "Ungültige Startzeit."},
      {{{"title", "Wartung"}, {"start", "2025-03-04T09:05:00"}, {"hours", "1"}}, "Ungültige Startzeit."},
  };
  for (const auto& c : cases) {
    const auto fields = app::planning::_block_from_form(*db, c.form);
    EXPECT_FALSE(fields.ok());
    // Comparing the whole list also proves that no second message follows.
    EXPECT_EQ(fields.errors(), std::vector<std::string>{c.error});
  }
}

// Both limits are inclusive: 0.25 and 240 pass, 0.2 and 240.5 do not. A decimal comma is read as a
// point, so "1,5" is 1.5, while "1,5,0" is no number. "1_0" and "2e1" are accepted as 10 and 20.
// "nan" deserves its row because it compares false with either limit and could slip through a
// plain range check.
TEST_F(BlockForm, DurationLimits) {
  const struct {
    const char* hours;
    double stored;  // NAN: refused
  } cases[] = {
      {"0,25", 0.25}, {"0.25", 0.25}, {"240", 240.0}, {" 1,5 ", 1.5}, {"1_0", 10.0},
      {"2e1", 20.0},  {"0.2", NAN},   {"240,5", NAN}, {"", NAN},      {"abc", NAN},
      {"nan", NAN},   {"inf", NAN},   {"-1", NAN},    {"1,5,0", NAN}, {"0", NAN},
  };
  for (const auto& c : cases) {
    const web::MultiDict form = {{"title", "Wartung"}, {"start", "2025-3-4T9:5"}, {"hours", c.hours}};
    const auto fields = app::planning::_block_from_form(*db, form);
    // NAN is not equal even to itself, so the mark for a refused row has to be found with isnan.
    if (std::isnan(c.stored)) {
      EXPECT_FALSE(fields.ok()) << c.hours;
      EXPECT_EQ(fields.error(), "Die Dauer muss zwischen 15 Minuten und 240 Stunden liegen.") << c.hours;
    } else {
      ASSERT_TRUE(fields.ok()) << c.hours;
      EXPECT_DOUBLE_EQ(fields.value().hours, c.stored) << c.hours;
      // The start in the form has single digits; what is kept is the padded form.
      EXPECT_EQ(fields.value().start, "2025-03-04T09:05");
    }
  }
}

// The title is limited to 60 characters and the note to 200, both counted after trimming. A
// printer that can't be resolved is dropped and does not make the form fail.
TEST_F(BlockForm, TextsTrimmedAndCutInCharactersPrinterOnlyWhenItExists) {
  const std::int64_t printer = add_printer("X1C");
  const std::string long_title = std::string(" ") + std::string(79, 'a') + "\u00e4";  // 80 characters
  const web::MultiDict form = {{"title", long_title},
                               {"note", "  " + std::string(199, 'n') + "\u00fc\u00fc "},
                               {"start", " 2025-03-04T09:05 "},
                               {"hours", "2"},
                               {"printer", "00" + std::to_string(printer)}};
  const auto fields = app::planning::_block_from_form(*db, form);
  ASSERT_TRUE(fields.ok()) << fields.error();
  EXPECT_EQ(fields.value().title, std::string(60, 'a'));
  // After trimming, the note has 199 n and two ü, 201 characters. The cut at 200 keeps one whole
  // ü. Counting bytes instead would split it, since ü takes two bytes in UTF-8.
  EXPECT_EQ(fields.value().note, std::string(199, 'n') + "\u00fc");
  // Leading zeros in the id do no harm.
  EXPECT_EQ(fields.value().printer_id, printer);

  // Texts that name no printer: blank, not a number, negative, a fraction, ids without a row, a
  // number too large for 64 bits, and a digit outside ASCII. Each leaves the printer empty while
  // the form stays valid.
  for (const std::string& text :
       {std::string(""), std::string("   "), std::string("abc"), std::string("-1"), std::string("2.5"),
        std::string("0"), std::string("99"), std::string("99999999999999999999999"), std::string("\u0661")}) {
    const web::MultiDict other = {
        {"title", "T"}, {"note", "   "}, {"start", "2025-03-04T09:05"}, {"hours", "1"}, {"printer", text}};
    const auto f = app::planning::_block_from_form(*db, other);
    ASSERT_TRUE(f.ok()) << text;
    EXPECT_FALSE(f.value().printer_id) << text;
    // A note of nothing but blanks is kept as absent, not as an empty text.
    EXPECT_FALSE(f.value().note);
  }
}

// The order page shows the same label for each part of an order.
TEST_F(BlockForm, OrderPageLabelsOfAnOrdersParts) {
  // Two printers are needed, because with a single one the label would leave the name out.
  const std::int64_t first = add_printer("X1C", 1);
  add_printer("P1S", 2);
  const std::int64_t order = add_order(7, "in_arbeit");
  const std::int64_t planned = add_part(order, 4.5, "2025-03-14T09:30");
  const std::int64_t open = add_part(order, 1.0);
  // The parts are added without a printer, so the plan is written to the row directly.
  db->execute("UPDATE order_items SET planned_printer_id = ? WHERE id = ?", {first, planned});
  db->commit();
  const auto labels = app::order_editor::planned_labels(*db, app::order_editor::order_items(*db, order));
  EXPECT_EQ(labels.at(planned)["text"], "Fr 14.03. 09:30\u201314:00");
  EXPECT_EQ(labels.at(planned)["printer"], "X1C");
  EXPECT_EQ(labels.at(planned)["past"], true);
  // A part without a planned start still has an entry, holding null; at() would throw if the entry
  // were missing.
  EXPECT_TRUE(labels.at(open).is_null());
}

}  // namespace
