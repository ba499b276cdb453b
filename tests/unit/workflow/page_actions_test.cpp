// The actions the order page offers: the later status steps, the deadline
// and tracking forms, and the delete button only while deletion is allowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixture.h"

namespace {

class PageActions : public workflow_test::WorkflowApp {
 protected:
  PageActions() : WorkflowApp("norvelka-page-actions") {}
  std::string page(std::int64_t order) {
    web::TestRequest r;
    r.path = path(order, "");
    const auto response = client->open(r);
    EXPECT_EQ(response.status, 200);
    return response.body;
  }
  static bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
  static std::string status_button(const std::string& value) { return "name=\"status\" value=\"" + value + "\""; }
};

TEST_F(PageActions, OfferedByStateAndKind) {
  struct Case {
    std::string status;
    int own;
    std::vector<std::string> steps;  // status buttons offered
    bool deadline;
    bool deletable;
  };
  const std::vector<Case> cases = {
      {"angefragt", 0, {"in_arbeit", "versendet", "fertig"}, true, true},
      {"in_arbeit", 0, {"versendet", "fertig"}, true, false},
      {"fertig", 0, {}, true, false},
      {"storniert", 0, {}, false, false},
      {"angefragt", 1, {"in_arbeit", "fertig"}, false, true},
      {"in_arbeit", 1, {"fertig"}, false, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.own ? " own" : ""));
    const std::int64_t order = add_order(++number, c.status, c.own);
    const std::string body = page(order);
    for (const std::string value : {"angefragt", "in_arbeit", "versendet", "fertig"}) {
      const bool offered = std::find(c.steps.begin(), c.steps.end(), value) != c.steps.end();
      EXPECT_EQ(has(body, status_button(value)), offered) << value;
    }
    EXPECT_EQ(has(body, "action=\"" + path(order, "lieferfrist") + "\""), c.deadline);
    EXPECT_EQ(has(body, "action=\"" + path(order, "sendungsnummer") + "\""), !c.own);
    EXPECT_EQ(has(body, "action=\"" + path(order, "loeschen") + "\""), c.deletable);
  }
}

}  // namespace
