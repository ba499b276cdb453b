// The lifecycle facts of an order: contract, production and completion
// times (also after an undo took the first production_started away), the
// deletion block and the legal documents of an offer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/orders/event_log.h"
#include "app/db/settings.h"
#include "app/orders/facts.h"
#include "fixture.h"

namespace {

namespace wf = app::workflow;

class Facts : public workflow_test::WorkflowApp {
 protected:
  Facts() : WorkflowApp("norvelka-facts") {}
  // The time is passed in, so a test can add rows in another order than the one in which they
  // happened.
  void event(std::int64_t order, const std::string& type, const std::string& at) {
    db->execute("INSERT INTO order_status_history (order_id, event_type, created_at) VALUES (?, ?, ?)",
                {order, type, at});
    db->commit();
  }
};

TEST_F(Facts, ContractByEachOfItsRules) {
  struct Case {
    std::string column;  // set on the order ("" for none)
    std::string status;
    bool payment;
    bool invoice;
    bool contract;
  };
  // The first two rows show that neither "angefragt" nor "in_arbeit" makes a contract by itself.
  // Each row after them adds a single fact to one of these states or uses a state that suffices
  // alone, "versendet" or "fertig", so a failing row points to one rule.
  const std::vector<Case> cases = {
      {"", "angefragt", false, false, false},
      {"", "in_arbeit", false, false, false},
      {"stripe_paid_at", "angefragt", false, false, true},
      {"offer_accepted_at", "angefragt", false, false, true},
      {"external_invoice_at", "in_arbeit", false, false, true},
      {"", "versendet", false, false, true},
      {"", "fertig", false, false, true},
      {"", "angefragt", true, false, true},
      {"", "in_arbeit", false, true, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " " + c.status);
    const std::int64_t order = add_order(++number, c.status);
    // A placeholder can stand for a value but not for a column name, so the name is joined into
    // the text; it comes only from the table above.
    if (!c.column.empty())
      db->execute("UPDATE orders SET " + c.column + " = '2026-12-01 10:00:00' WHERE id = ?", {order});
    db->commit();
    if (c.payment) add_payment(order);
    // The number follows the case, so that no two orders share the default invoice number.
    if (c.invoice) add_invoice(order, "R-" + std::to_string(number));
    // The row is a copy of the order at the time of reading, so it has to be fetched after the
    // updates.
    EXPECT_EQ(wf::standard_contract_exists(*db, order_row(order)), c.contract);
  }
  // An empty time text is not set.
  const std::int64_t blank = add_order(99, "angefragt");
  db->execute("UPDATE orders SET stripe_paid_at = '' WHERE id = ?", {blank});
  db->commit();
  EXPECT_FALSE(wf::standard_contract_exists(*db, order_row(blank)));
}

TEST_F(Facts, ProductionAndCompletionTimesReadTheEarliestRow) {
  const std::int64_t order = add_order(1, "fertig");
  // add_order writes the state without an event. Both times are empty although the order is
  // "fertig", so they come from the events and not from the state.
  EXPECT_EQ(wf::production_started_at(*db, order), std::nullopt);
  EXPECT_EQ(wf::completed_at(*db, order), std::nullopt);
  // The later time goes in first. completed_at still gives 3 December: "shipped" counts as
  // completion like "completed", and the earliest time wins, not the row added first.
  event(order, "completed", "2026-12-05 09:00:00");
  event(order, "shipped", "2026-12-03 09:00:00");
  EXPECT_EQ(wf::completed_at(*db, order), "2026-12-03 09:00:00");
  EXPECT_EQ(wf::production_started_at(*db, order), std::nullopt);  // reached "fertig" directly
}

TEST_F(Facts, ProductionStartAfterAnUndoIsTheNextChange) {
  const std::int64_t order = add_order(7, "angefragt");
  // Goes through the client, because only the real status change leaves something that the undo
  // can take back.
  post(path(order, "status"), {{"status", "in_arbeit"}});
  post("/auftraege/status/rueckgaengig");
  EXPECT_EQ(wf::production_started_at(*db, order), std::nullopt);
  // A new start after the undo counts in full; the one taken back leaves no trace in the result.
  event(order, "production_started", "2026-12-07 08:00:00");
  EXPECT_EQ(wf::production_started_at(*db, order), "2026-12-07 08:00:00");
}

TEST_F(Facts, DeleteBlockReason) {
  struct Case {
    std::string status;
    int own;
    bool payment;
    bool invoice;
    bool deletable;
  };
  // An ordinary order must be "angefragt", "abgebrochen" or "abgelaufen" and have neither payment
  // nor invoice. An own order passes in the last row in spite of both, so the refusal for an own
  // order with an invoice, tested in deletion_test.cpp, is not decided by this function.
  const std::vector<Case> cases = {
      {"angefragt", 0, false, false, true},  {"abgebrochen", 0, false, false, true},
      {"abgelaufen", 0, false, false, true}, {"abgelaufen", 0, false, true, false},
      {"angefragt", 0, true, false, false},  {"in_arbeit", 0, false, false, false},
      {"storniert", 0, false, false, false}, {"in_arbeit", 1, false, false, true},
      {"fertig", 1, true, true, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.own ? " own" : ""));
    const std::int64_t order = add_order(++number, c.status, c.own);
    if (c.payment) add_payment(order);
    if (c.invoice) add_invoice(order, "R-" + std::to_string(number));
    const auto deletable = wf::may_delete_order(*db, order_row(order));
    EXPECT_EQ(deletable.ok(), c.deletable);
    // One text covers state, payment and invoice; a deletable order has an empty error.
    EXPECT_EQ(deletable.error(),
              c.deletable ? "" : "Löschen nicht möglich, da bereits eine Zahlung oder Rechnung vorliegt.");
  }
}

TEST_F(Facts, OfferLegalDocsByOrderTypeAndMode) {
  const std::filesystem::path folder = data_dir / "rechtstexte";
  std::filesystem::create_directories(folder);
  // The content plays no part in the expected result, which holds titles and paths only.
  std::ofstream(folder / "agb-und-widerrufsbelehrung.pdf") << "%PDF-1.4";
  std::ofstream(folder / "agb.pdf") << "%PDF-1.4";
  using Docs = std::vector<std::pair<std::string, std::filesystem::path>>;
  const auto docs = [&](const std::string& type) { return app::settings::offer_legal_docs(*db, data_dir, type); };
  // An individual order gets no documents, even with both files in place.
  EXPECT_EQ(docs("individual"), Docs{});
  // With no mode set by the test, the combined document is chosen and agb.pdf is left out although
  // it exists.
  EXPECT_EQ(docs("standard"), (Docs{{"AGB und Widerrufsbelehrung", folder / "agb-und-widerrufsbelehrung.pdf"}}));
  set("legal_documents_mode", "separate");
  // The withdrawal instructions are missing on disk: left out.
  EXPECT_EQ(docs("digital"), (Docs{{"AGB", folder / "agb.pdf"}}));
  // The next call already lists the new file, so the folder is looked at again on each call.
  std::ofstream(folder / "widerrufsbelehrung.pdf") << "%PDF-1.4";
  EXPECT_EQ(docs("digital"),
            (Docs{{"AGB", folder / "agb.pdf"}, {"Widerrufsbelehrung", folder / "widerrufsbelehrung.pdf"}}));
}

}  // namespace
