#pragma once
// What a cancellation is computed from and which stages it offers: the basis
// (the order's invoice, or the sum of its payments while invoices are made
// outside the program), the stage the order's event log shows, the stage the
// user chose, the fee of each stage under the shop's rule, and the test that
// refuses finished orders that are not standard goods. Reads only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/storno.h"
#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::workflow {

inline constexpr const char* COMPLETED_CUSTOM_CANCEL_ERROR =
    "Ein bereits versendeter oder abgeschlossener Auftrag mit Individualanfertigung kann nicht mehr storniert werden.";

// The invoice a cancellation corrects, or the payments that stand for it.
struct StornoBasis {
  std::optional<std::int64_t> id;  // none for a payments basis
  double amount = 0.0;             // gross total in euros
  std::optional<std::string> invoice_number;
  bool external = false;            // the payments basis: no invoice made in the program
  std::optional<sql::Row> invoice;  // the invoice row when the basis is an invoice
};

struct StornoStage {
  int stufe = 1;
  std::string title;
  double fee = 0.0;     // at most the goods value
  bool capped = false;  // the rule's fee was above the goods value
  std::string text;     // the rule's wording for the stage
};

struct StornoStages {
  storno::Rule rule;
  double goods = 0.0;
  double costs = 0.0;
  std::map<int, StornoStage> stages;  // from the minimum stage to 3
};

// The order's invoice (never a correction invoice); without one, while
// invoices are made outside the program, the payments basis when the order's
// payments sum to more than 0; otherwise none.
std::optional<StornoBasis> storno_basis(sql::Connection& db, const sql::Row& order);

// The rule, goods value, print costs and the stages from `minimum` to 3.
StornoStages _storno_stages(sql::Connection& db, const sql::Row& order, const StornoBasis& invoice, int minimum);

// 3 once the order was shipped or completed, 2 once production started, else 1.
int _derive_storno_stufe(sql::Connection& db, std::int64_t order_id);

// The stage posted in `storno_stufe` (`posted`, as typed; none on every
// request but a POST) when it is 1, 2 or 3 and not below the derived stage;
// otherwise the derived stage.
int _chosen_storno_stufe(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& posted);

// Whether the order is not standard goods and already shipped or finished.
bool _completed_custom_order(const sql::Row& order);

}  // namespace app::workflow
