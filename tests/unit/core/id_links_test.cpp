// The links of a long list: each the link the URL map builds for its id.
#include <gtest/gtest.h>

#include "app/core/id_links.h"
#include "common/test_app.h"
#include "web/app.h"
#include "web/context.h"

namespace {

using IdLinks = test_common::TestApp;

TEST_F(IdLinks, EachLinkIsTheOneTheUrlMapBuilds) {
  struct Case {
    const char* endpoint;
    const char* id_name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // The back values contain "?", "&" and "ä", which must be escaped to stay inside one query
  // value.
  const std::vector<Case> cases = {
      {"orders.show", "order_id", {}},
      {"invoices.show", "invoice_id", {{"back", "/rechnungen/?status=offen&customer=Jäger"}}},
      {"invoices.pdf", "invoice_id", {}},
      {"payment_overview.show", "payment_id", {{"back", "/zahlungen/"}}},
      {"orders.index", "customer", {{"status", "active"}}},  // the id in the query
  };
  // url_for is given no application, so this context has to stay open while the loop runs.
  web::AppContext context(*application);
  for (const Case& c : cases) {
    // Built once per case and then called for each id, as a long list would use it.
    const app::IdLinks links(c.endpoint, c.id_name, c.values);
    // Covers differing digit counts, zero, a negative id and one beyond 32 bits.
    for (const std::int64_t id : {std::int64_t{1}, std::int64_t{2}, std::int64_t{10}, std::int64_t{0}, std::int64_t{-3},
                                  std::int64_t{123456789012345}}) {
      web::UrlValues values;
      values.add(c.id_name, id);
      for (const auto& [key, value] : c.values) values.add(key, value);
      EXPECT_EQ(links(id), web::url_for(c.endpoint, values)) << c.endpoint << " " << id;
    }
  }
}

}  // namespace
