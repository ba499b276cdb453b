// The own-order guard over its endpoints: an own order is refused with the
// message and a redirect to its page, whether its id comes in the path, the
// query or the form (an unreadable or 0 query value falls through to the
// form); a customer's order and a missing order pass.

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "web/app.h"

namespace {

using workflow_test::Flash;

const std::string BLOCKED = "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand.";

class OwnOrderGuard : public workflow_test::WorkflowApp {
 protected:
  OwnOrderGuard() : WorkflowApp("norvelka-guard") {}
  std::int64_t own = 0;
  std::int64_t customers_order = 0;
  void SetUp() override {
    WorkflowApp::SetUp();
    own = add_order(1, "in_arbeit", 1);
    customers_order = add_order(2, "in_arbeit", 0);
  }
  web::Response open(const std::string& method, const std::string& where, web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = method;
    r.path = where;
    r.form = std::move(form);
    return client->open(r);
  }
  bool refused(const web::Response& response, std::int64_t order) {
    return response.status == 302 && location(response) == path(order, "") && flashed() == Flash{"error", BLOCKED};
  }
  void forget_flashes() {
    db->execute("DELETE FROM notifications");
    db->commit();
  }
};

TEST_F(OwnOrderGuard, IdInThePath) {
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"POST", "versenden"},
      {"POST", "sendungsverfolgung"},
      {"POST", "abholbereit"},
      {"POST", "lieferfrist"},
      {"POST", "sendungsnummer"},
      {"GET", "stornieren"},
      {"POST", "abbrechen"},
      {"GET", "angebot/vorschau"},
      {"POST", "widerrufen"},
      {"GET", "zahlung-erfassen"},
      {"POST", "liefern"},
      {"POST", "zahlungsart"},
      {"POST", "rueckerstattungsreferenz"},
      {"POST", "rueckerstattung-abrufen"},
      {"POST", "stripe-erstatten"},
      {"POST", "zahlung-nach-fristablauf/annehmen"},
      {"POST", "zahlung-nach-fristablauf/erstatten"},
  };
  for (const auto& [method, action] : endpoints) {
    SCOPED_TRACE(method + " " + action);
    forget_flashes();
    EXPECT_TRUE(refused(open(method, path(own, action), {{"tracking_number", "X"}}), own));
    forget_flashes();
    open(method, path(customers_order, action));
    EXPECT_NE(flashed().second, BLOCKED);
    open(method, path(999, action));
    EXPECT_NE(flashed().second, BLOCKED);
  }
  EXPECT_EQ(status_of(own), "in_arbeit");  // nothing was shipped
}

TEST_F(OwnOrderGuard, StatusChangeAndDeletionStayOpenForOwnOrders) {
  post(path(own, "status"), {{"status", "fertig"}});
  EXPECT_EQ(status_of(own), "fertig");
  post(path(own, "loeschen"));
  EXPECT_EQ(flashed(), (Flash{"success", "Auftrag wurde gelöscht."}));
}

TEST_F(OwnOrderGuard, IdInTheQueryOrTheForm) {
  // invoices.new reads its order from the form; when its page is not part of
  // this build a stand-in rule carries the endpoint.
  std::string new_invoice;
  try {
    new_invoice = application->url_for("invoices.new");
  } catch (const std::exception&) {
    new_invoice = "/_test/rechnung-neu";
    application->add_url_rule(new_invoice, "invoices.new", [](web::Request&) { return web::Response("Formular"); },
                              {"GET", "POST"});
  }
  const std::string own_id = support::int_str(own);
  struct Case {
    std::string query;  // order_id in the query ("" = none)
    std::string form;   // order_id in the form ("" = none)
    bool blocked;
  };
  const std::vector<Case> cases = {
      {own_id, "", true},
      {"", own_id, true},
      {"abc", own_id, true},
      {"0", own_id, true},
      {support::int_str(customers_order), own_id, false},
      {"", "", false},
      {"999", "", false},
      {"abc", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query " + c.query + " form " + c.form);
    forget_flashes();
    web::TestRequest r;
    r.method = "POST";
    r.path = new_invoice;
    if (!c.query.empty()) r.path += "?order_id=" + c.query;
    if (!c.form.empty()) r.form = {{"order_id", c.form}};
    EXPECT_EQ(refused(client->open(r), own), c.blocked);
  }
  // The invoice form preview takes the order from the query.
  forget_flashes();
  web::TestRequest preview;
  preview.path = "/rechnungen/vorschau?order_id=" + own_id;
  EXPECT_TRUE(refused(client->open(preview), own));
}

}  // namespace
