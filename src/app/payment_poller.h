#pragma once
// The payment poller: the payment provider sends the program no messages, so
// a background thread asks it once a minute. A pass lets overdue offers
// expire, records paid payment links of orders and active standalone links,
// takes over refund references made in the provider's dashboard, and tells
// the user what it found as in-app notifications. It keeps no memory between
// passes: the stored data decides what is still open (each called function
// sets its marker and commits), so each payment and reference is announced
// at most once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/payments/order_payments.h"
#include "sql/row.h"
#include "support/periodic_worker.h"

namespace sql {
class Connection;
}
namespace web {
class Application;
}

namespace app::payment_poller {

// The wait in seconds before every pass, the first one included.
inline constexpr int CHECK_INTERVAL_SECONDS = 60;

// What a pass calls for its items; an empty member means the program's own
// function. Tests put fakes here to drive the pass through every answer.
struct Steps {
  // The offer-expiry check of one order row (answers the row as it is now).
  std::function<sql::Row(sql::Connection&, sql::Row)> check_offer_expiry;
  // The payment check of an order's link.
  std::function<payments::OrderPaymentResult(sql::Connection&, const sql::Row&)> check_order_payment;
  // The delivery of a paid digital order; answers the address the mail went to.
  std::function<std::string(sql::Connection&, std::int64_t)> deliver;
  // The payment check of a standalone link; true when this call recorded it.
  std::function<bool(sql::Connection&, const sql::Row&)> check_link_payment;
  // The lookup of a refund made at the provider; answers the reference it stored.
  std::function<std::optional<std::string>(sql::Connection&, const sql::Row&)> check_refund_reference;
};

// "A-0007", "A-12345"; "A-0000" for an order without a number.
std::string display_number(const sql::Value& order_number);

// The label of a standalone link in its notification: the descriptions of
// its items (`items_json`) joined by ", ", "Zahlungslink" when there are none.
std::string link_label(const sql::Value& items_json);

namespace detail {
// One pass in a new application context of `app` (its own connection and
// document-mode cache). An error of one order's expiry check and a provider
// error of one item are logged with the order or link id (the transaction
// the error ended is rolled back), and the pass goes on; any other error of an item is
// logged with its id and ends the pass (thrown on).
void _poll_once(web::Application& app, const Steps& steps = {});
}  // namespace detail

struct WorkerOptions {
  // Whether this process holds the data folder (instance lock); no pass runs
  // while it answers false.
  std::function<bool()> is_active = [] { return true; };
  std::chrono::milliseconds interval = std::chrono::seconds(CHECK_INTERVAL_SECONDS);
  Steps steps;
};

// The poller thread: waits one interval, runs a pass, waits again (counted
// from the end of the pass), and so on. stop() (also run by the destructor)
// ends it; the process's own poller is never stopped.
class PaymentPoller {
 public:
  PaymentPoller(web::Application& app, WorkerOptions options);
  ~PaymentPoller();
  PaymentPoller(const PaymentPoller&) = delete;
  PaymentPoller& operator=(const PaymentPoller&) = delete;

  void start() { thread_.start(); }
  void stop() { thread_.stop(); }
  // One pass on the calling thread when is_active allows it; every error is
  // logged and dropped. Never throws.
  void run_pass();
  // Number of passes that ran (skipped ones not counted).
  int passes() const { return passes_; }

 private:
  web::Application& app_;
  WorkerOptions options_;
  std::atomic<int> passes_ = 0;
  support::PeriodicWorker thread_;
};

// Starts the process's poller, which runs until the process ends and works
// only while this process holds the data folder. A second call does nothing.
void start(web::Application& app);

}  // namespace app::payment_poller
