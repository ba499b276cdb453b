// The payment provider client against the loopback double: key and switch
// readings, the parameters of every request, the readers of a paid session,
// errors and the base address.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "app/db/connection.h"
#include "common/loopback_server.h"
#include "app/stripe_client.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"

namespace {

namespace sc = app::stripe_client;
using Json = nlohmann::json;
using test_peers::StripeDouble;

// Runs the client without the application: a database in memory with just the settings table, and
// the double as the provider. The client reads its key from that table at each call, so a test
// changes the key by changing the row.
class StripeClientTest : public ::testing::Test {
 protected:
  StripeDouble peer;
  sql::Connection db{":memory:"};

  void SetUp() override {
    // Local dates below are those of the shop's zone, as under ctest.
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take over the changed TZ; without it local times could still follow the
    // old zone.
    tzset();
    db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
    app::db::set_setting(db, sc::STRIPE_SECRET_KEY_SETTING, peer.key());
    // Holds for the whole process, so TearDown has to restore the default address.
    sc::set_api_base(peer.base());
  }
  void TearDown() override { sc::set_api_base(std::string(sc::DEFAULT_API_BASE)); }

  // An empty optional removes the row, whereas an empty string is stored as such. The tests need
  // both, since a missing and an empty key are separate cases that have to behave alike.
  void set(std::string_view key, const std::optional<std::string>& value) {
    db.execute("DELETE FROM settings WHERE key = ?", {std::string(key)});
    if (value) app::db::set_setting(db, key, *value);
    db.commit();
  }
  // Short form of create_payment_link on the fixture's connection; metadata, consent and notice
  // are left out unless a test gives them.
  Json link(const std::vector<sc::LineItem>& items, const sc::Metadata& metadata = {},
            const std::optional<std::string>& consent = std::nullopt,
            const std::optional<std::string>& notice = std::nullopt) {
    return sc::create_payment_link(db, items, metadata, consent, notice);
  }
};

// The key decides whether the client can work at all; the switch only decides whether links are
// offered.
TEST_F(StripeClientTest, KeyAndOfferSwitchDecideWhatIsOffered) {
  struct Case {
    std::optional<std::string> key, offered;
    bool configured, links, test_mode;
  };
  // An empty key counts as none, even with the switch on. Only the value "0" switches links off,
  // so a missing row and "nein" both mean on. Test mode depends on the prefix sk_test_, which is
  // why a key starting with rk_test_ does not count.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false, false},
      {"", std::nullopt, false, false, false},
      {"", "1", false, false, false},
      {"sk_test_abc", std::nullopt, true, true, true},
      {"sk_test_abc", "0", true, false, true},
      {"sk_test_abc", "1", true, true, true},
      {"sk_live_abc", "nein", true, true, false},
      {"rk_test_abc", std::nullopt, true, true, false},
  };
  for (const Case& c : cases) {
    set(sc::STRIPE_SECRET_KEY_SETTING, c.key);
    set(sc::OFFER_SETTING, c.offered);
    SCOPED_TRACE(c.key.value_or("<none>") + " / " + c.offered.value_or("<none>"));
    EXPECT_EQ(sc::is_configured(db), c.configured);
    // Follows the key alone: it stays true in the case where the switch is "0".
    EXPECT_EQ(sc::is_enabled(db), c.configured);
    EXPECT_EQ(sc::links_enabled(db), c.links);
    EXPECT_EQ(sc::is_test_mode(db), c.test_mode);
  }
}

// Switching a link off is part of the list on purpose: it reports provider trouble by returning
// false, but a missing key makes it throw like the others.
TEST_F(StripeClientTest, WithoutKeyEveryOperationFailsBeforeAnyRequest) {
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"create_payment_link",
       [&] {
         link({{"Vase", 10}});
       }},
      {"deactivate_payment_link", [&] { sc::deactivate_payment_link(db, "plink_1"); }},
      {"find_paid_session", [&] { sc::find_paid_session(db, "plink_1"); }},
      {"charge_state", [&] { sc::charge_state(db, "cs_1"); }},
      {"find_refund", [&] { sc::find_refund(db, "cs_1"); }},
      {"create_refund", [&] { sc::create_refund(db, "pi_1", 100, "k1"); }},
  };
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    set(sc::STRIPE_SECRET_KEY_SETTING, key);
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name);
      try {
        operation();
        // Reached only if the operation returned without throwing.
        ADD_FAILURE() << "no error";
      } catch (const sc::NotConfiguredError& error) {
        EXPECT_EQ(std::string(error.what()), sc::NOT_CONFIGURED_MESSAGE);
      }
    }
  }
  // Looked at once after all twelve calls, six operations with two kinds of missing key: none of
  // them contacted the double.
  EXPECT_TRUE(peer.requests().empty());
}

// Amounts come in as euros in a double and go out as whole cents in text.
TEST_F(StripeClientTest, AmountsBecomeCentsWithHalvesToEven) {
  // Multiplied by 100, four of the amounts end exactly on a half: 12.5 becomes 12 and 37.5 becomes
  // 38, 1234.5 becomes 1234 and 267.5 becomes 268. Rounding halves up would give 13 and 1235
  // instead.
  const std::pair<double, std::string> cases[] = {{19.99, "1999"},  {0.125, "12"},  {0.375, "38"},
                                                  {12.345, "1234"}, {2.675, "268"}, {0, "0"}};
  for (const auto& [amount, cents] : cases) {
    // Leaves only this case's request in the record, so that prices[0] is the right one.
    peer.clear_requests();
    link({{"Teil", amount}});
    const auto prices = peer.requests_to("POST", "/v1/prices");
    ASSERT_EQ(prices.size(), 1u);
    EXPECT_EQ(prices[0].param("unit_amount"), cents) << amount;
    EXPECT_EQ(prices[0].param("currency"), "eur");
  }
}

// One order with four awkward lines: an empty name, a name that is too long and two equal lines.
TEST_F(StripeClientTest, ProductNamesAndEqualLines) {
  std::string long_name;
  // "ä" takes two bytes in UTF-8, so the name has 300 characters but 600 bytes. A cut counted in
  // bytes could split a character or stop at the wrong length.
  for (int i = 0; i < 300; ++i) long_name += "ä";
  const Json answer = link({{"", 1}, {long_name, 2}, {"Vase", 3}, {"Vase", 3}});
  const auto prices = peer.requests_to("POST", "/v1/prices");
  ASSERT_EQ(prices.size(), 4u);
  // An empty name is replaced, so each price request still carries one.
  EXPECT_EQ(prices[0].param("product_data[name]"), "Auftrag");
  EXPECT_EQ(prices[1].param("product_data[name]"), long_name.substr(0, 500));  // 250 two-byte characters
  EXPECT_EQ(prices[2].param("product_data[name]"), "Vase");
  EXPECT_EQ(prices[3].param("product_data[name]"), "Vase");

  const auto links = peer.requests_to("POST", "/v1/payment_links");
  ASSERT_EQ(links.size(), 1u);
  const Json stored = peer.link(answer["id"]);
  ASSERT_EQ(stored["line_items"].size(), 4u);
  // Equal lines are not merged into one with quantity 2; each keeps a price of its own.
  EXPECT_NE(stored["line_items"][2]["price"], stored["line_items"][3]["price"]);
  for (const Json& item : stored["line_items"]) EXPECT_EQ(item["quantity"], 1);
  // The link accepts one completed payment, so it cannot be paid twice.
  EXPECT_EQ(links[0].param("restrictions[completed_sessions][limit]"), "1");
  EXPECT_TRUE(answer["url"].get<std::string>().starts_with("https://"));
  // Goes through the price requests and the link request alike; each has to carry the key and the
  // fixed API version.
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.authorization, "Bearer " + peer.key());
    EXPECT_EQ(request.version, "2026-08-26.dahlia");
  }
}

// Checks which optional parameters are sent and, just as much, that the others are absent.
TEST_F(StripeClientTest, ConsentNoticeAndMetadataParameters) {
  // Longer than the 1200 characters that are sent at most, so the cut can be seen.
  const std::string long_text(1500, 'x');
  struct Case {
    std::optional<std::string> consent, notice;
    sc::Metadata metadata;
    bool consent_collection, consent_message, submit_message, metadata_sent;
  };
  // An empty text is treated like none. A notice alone gives a text at the button but asks for no
  // consent; a consent text brings both the required tick and the message.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, false, false, false, false},
      {"", "", {}, false, false, false, false},
      {"Ich stimme zu.", std::nullopt, {{"source", "standalone"}}, true, true, false, true},
      {std::nullopt, "Hinweis", {}, false, false, true, false},
      {long_text, long_text, {}, true, true, true, false},
  };
  for (const Case& c : cases) {
    peer.clear_requests();
    link({{"Vase", 1}}, c.metadata, c.consent, c.notice);
    // at(0) throws if no link was created, which fails the test instead of reading past the end.
    const auto request = peer.requests_to("POST", "/v1/payment_links").at(0);
    SCOPED_TRACE(c.consent.value_or("-").substr(0, 20) + " / " + c.notice.value_or("-").substr(0, 20));
    EXPECT_EQ(request.param("consent_collection[terms_of_service]").has_value(), c.consent_collection);
    if (c.consent_collection) {
      EXPECT_EQ(request.param("consent_collection[terms_of_service]"), "required");
    }
    const auto consent = request.param("custom_text[terms_of_service_acceptance][message]");
    const auto submit = request.param("custom_text[submit][message]");
    EXPECT_EQ(consent.has_value(), c.consent_message);
    EXPECT_EQ(submit.has_value(), c.submit_message);
    if (consent) {
      EXPECT_EQ(*consent, c.consent->substr(0, 1200));
    }
    if (submit) {
      EXPECT_EQ(*submit, c.notice->substr(0, 1200));
    }
    // Without either text no parameter of the group may be sent at all, not even an empty one.
    EXPECT_EQ(request.has_param_prefix("custom_text"), c.consent_message || c.submit_message);
    EXPECT_EQ(request.has_param_prefix("metadata"), c.metadata_sent);
    if (c.metadata_sent) {
      EXPECT_EQ(request.param("metadata[source]"), "standalone");
    }
  }
}

// The search reads one page of ten sessions, so a paid session is found only while it is among the
// ten newest.
TEST_F(StripeClientTest, PaidSessionIsSearchedAmongTheTenNewest) {
  const Json answer = link({{"Vase", 10}});
  const std::string id = answer["id"];
  // No one has opened the link yet: the answer is empty, not an error.
  EXPECT_FALSE(sc::find_paid_session(db, id));

  const auto list = peer.requests_to("GET", "/v1/checkout/sessions").at(0);
  EXPECT_EQ(list.param("payment_link"), id);
  EXPECT_EQ(list.param("limit"), "10");
  // The path starts with "data." because the answer is a list, and it goes down to the balance
  // transaction, where the fee is found.
  EXPECT_EQ(list.param("expand[0]"), "data.payment_intent.latest_charge.balance_transaction");

  // The paid one is the oldest of eleven: beyond the first page.
  const std::string paid = peer.pay_link(id);
  // Ten newer sessions fill the page and push the paid one out. Half of them say
  // "no_payment_required", which must not pass for paid.
  for (int i = 0; i < 10; ++i)
    peer.add_session(Json{{"id", "cs_open_" + std::to_string(i)},
                          {"payment_link", id},
                          {"payment_status", i % 2 ? "unpaid" : "no_payment_required"},
                          {"payment_intent", nullptr},
                          {"created", 1700000000}});
  EXPECT_FALSE(sc::find_paid_session(db, id));

  // With nine newer ones it is found, expanded down to the fee.
  const Json other = link({{"Schale", 5}});
  const std::string found_paid = peer.pay_link(other["id"]);
  // Nine newer ones and the paid one make exactly ten, the last position that is still read.
  for (int i = 0; i < 9; ++i)
    peer.add_session(Json{{"id", "cs_x_" + std::to_string(i)},
                          {"payment_link", other["id"]},
                          {"payment_status", "unpaid"},
                          {"payment_intent", nullptr},
                          {"created", 1700000000}});
  const auto session = sc::find_paid_session(db, other["id"].get<std::string>());
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["id"], found_paid);
  // The fee can only be read if the balance transaction came expanded with the list.
  EXPECT_EQ(sc::extract_payment_details(*session).fee_amount, 0.59);
  (void)paid;
}

// Reads type, card, wallet and fee from sessions the double has produced, including those where
// parts are missing.
TEST_F(StripeClientTest, PaymentDetailsOfPaidSessions) {
  const std::string id = link({{"Vase", 22.66}})["id"];
  struct Case {
    const char* name;
    StripeDouble::Payment payment;
    sc::PaymentDetails expected;  // ids and times checked apart
  };
  // The double takes the fee in cents and the details give it in euros: 150 becomes 1.5.
  StripeDouble::Payment wallet;
  wallet.wallet = "apple_pay";
  wallet.fee = 150;
  StripeDouble::Payment no_fee;
  // Without a fee the double has no balance transaction, so the fee has to stay empty and not
  // become 0.
  no_fee.fee = std::nullopt;
  StripeDouble::Payment bare;
  // A method without brand and last digits, as with a direct debit; its fee is the double's usual
  // one.
  bare.type = "sepa_debit";
  bare.brand = std::nullopt;
  bare.last4 = std::nullopt;
  const Case cases[] = {
      {"card with wallet", wallet, {"card", "visa", "4242", "apple_pay", 1.5}},
      {"no balance transaction", no_fee, {"card", "visa", "4242", std::nullopt, std::nullopt}},
      {"method without brand and last4", bare, {"sepa_debit", std::nullopt, std::nullopt, std::nullopt, 0.59}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeDouble::Payment payment = c.payment;
    payment.created = 1719790200;  // 2024-06-30 23:30:00 UTC
    // All cases pay the same link, so the search has to return the newest paid session. The check
    // of the id below makes sure of it.
    const std::string session_id = peer.pay_link(id, payment);
    const auto session = sc::find_paid_session(db, id);
    ASSERT_TRUE(session);
    ASSERT_EQ((*session)["id"], session_id);
    sc::PaymentDetails details = sc::extract_payment_details(*session);
    EXPECT_TRUE(details.stripe_payment_intent_id && details.stripe_payment_intent_id->starts_with("pi_"));
    EXPECT_TRUE(details.stripe_charge_id && details.stripe_charge_id->starts_with("ch_"));
    EXPECT_EQ(details.paid_at_utc, "2024-06-30 23:30:00");
    EXPECT_EQ(details.paid_date, "2024-07-01");  // the tests run in Europe/Berlin
    // These four were checked above, and the ids are made up by the double. Emptied, they let the
    // rest be compared as a whole.
    details.stripe_payment_intent_id = details.stripe_charge_id = details.paid_date = details.paid_at_utc =
        std::nullopt;
    EXPECT_EQ(details, c.expected);
  }
}

// The readers take whatever the provider sends. Each session goes through all three of them, and a
// missing or null part has to give empty values, never an exception.
TEST_F(StripeClientTest, ReadersNeverFailOnOddSessions) {
  struct Case {
    const char* name;
    Json session;
    sc::PaymentDetails details;
    sc::CustomerDetails customer;
    std::optional<std::string> consent;
  };
  // A charge without balance transaction and without the card's last digits.
  const Json charge = Json{{"id", "ch_1"},
                           {"created", 1719790200},
                           {"payment_method_details", {{"type", "card"}, {"card", {{"brand", "visa"}}}}}};
  // What is left when no usable charge exists: the time of the session itself.
  sc::PaymentDetails from_session;
  from_session.paid_date = "2024-07-01";
  from_session.paid_at_utc = "2024-06-30 23:30:00";
  sc::PaymentDetails partial;
  partial.stripe_payment_intent_id = "pi_1";
  partial.stripe_charge_id = "ch_1";
  partial.paid_date = "2024-07-01";
  partial.paid_at_utc = "2024-06-30 23:30:00";
  partial.payment_method_type = "card";
  partial.payment_method_brand = "visa";
  // An expanded intent without a charge still gives its id, but the time again comes from the
  // session.
  sc::PaymentDetails intent_only;
  intent_only.stripe_payment_intent_id = "pi_1";
  intent_only.paid_date = "2024-07-01";
  intent_only.paid_at_utc = "2024-06-30 23:30:00";
  // An intent given only as the text "pi_1" is not used, not even for its id. The fraction of
  // 1719790200.9 is dropped. A consent text is returned only if the terms were accepted and the
  // text is there: one case has the text but a refusal, another the acceptance but no text.
  const Case cases[] = {
      {"empty", Json::object(), {}, {}, std::nullopt},
      {"not an object", Json("cs_1"), {}, {}, std::nullopt},
      {"no intent, session time",
       Json{{"payment_intent", nullptr}, {"created", 1719790200.9}, {"customer_details", nullptr}},
       from_session,
       {},
       std::nullopt},
      {"unexpanded intent", Json{{"payment_intent", "pi_1"}, {"created", 1719790200}}, from_session, {}, std::nullopt},
      {"charge without balance transaction",
       Json{{"payment_intent", {{"id", "pi_1"}, {"latest_charge", charge}}},
            {"customer_details", {{"name", "Erika"}}},
            {"consent", {{"terms_of_service", "accepted"}}},
            {"custom_text", {{"terms_of_service_acceptance", {{"message", "AGB gelesen"}}}}}},
       partial,
       {"Erika", std::nullopt},
       "AGB gelesen"},
      {"intent without charge",
       Json{{"payment_intent", {{"id", "pi_1"}, {"latest_charge", nullptr}}},
            {"created", 1719790200},
            {"consent", {{"terms_of_service", "accepted"}}},
            {"custom_text", nullptr},
            {"customer_details", {{"name", nullptr}, {"email", "a@b.de"}}}},
       intent_only,
       {std::nullopt, "a@b.de"},
       std::nullopt},
      {"consent not accepted",
       Json{{"consent", {{"terms_of_service", "declined"}}},
            {"custom_text", {{"terms_of_service_acceptance", {{"message", "x"}}}}}},
       {},
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sc::extract_payment_details(c.session), c.details);
    EXPECT_EQ(sc::extract_customer_details(c.session), c.customer);
    EXPECT_EQ(sc::consent_from_session(c.session), c.consent);
  }
}

// The date follows the local zone, the timestamp is always in UTC, so the two may name different
// days.
TEST_F(StripeClientTest, PaidTimestampsFollowTheMachinesZone) {
  struct Case {
    const char* zone;
    double seconds;
    sc::PaidTimestamps expected;
  };
  // 23:30 UTC is already 01:30 of the next day in Berlin, which has summer time then. In winter
  // the offset is one hour, so 23:00 UTC on 31 December falls in the new year. A fraction of .99
  // is cut off, not rounded up to the next second.
  const Case cases[] = {
      {"Europe/Berlin", 1719790200, {"2024-07-01", "2024-06-30 23:30:00"}},
      {"UTC", 1719790200, {"2024-06-30", "2024-06-30 23:30:00"}},
      {"UTC", 1719790200.99, {"2024-06-30", "2024-06-30 23:30:00"}},
      {"Europe/Berlin", 1735686000, {"2025-01-01", "2024-12-31 23:00:00"}},
  };
  for (const Case& c : cases) {
    // Changes the zone of the whole process; SetUp sets Berlin again before the next test of this
    // fixture.
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(sc::detail::_paid_timestamps(c.seconds), c.expected) << c.zone << " " << c.seconds;
  }
}

// The result says whether the link is known to be closed. Trouble at the provider gives false and
// no exception, so a caller has to look at the return value.
TEST_F(StripeClientTest, SwitchOffTellsWhetherTheProviderConfirmed) {
  const std::string id = link({{"Vase", 1}})["id"];
  EXPECT_TRUE(sc::deactivate_payment_link(db, id));
  EXPECT_EQ(peer.link(id)["active"], false);
  EXPECT_EQ(peer.requests_to("POST", "/v1/payment_links/" + id).at(0).param("active"), "false");

  // A link the provider does not know counts as switched off.
  EXPECT_TRUE(sc::deactivate_payment_link(db, "plink_unbekannt"));

  const std::string other = link({{"Vase", 1}})["id"];
  // The first failure is a refusal with status 503, the second a connection dropped without an
  // answer; both have to give the same result.
  peer.refuse_next("POST", "/v1/payment_links/", "Dienst nicht verfügbar", 503);
  EXPECT_FALSE(sc::deactivate_payment_link(db, other));
  peer.drop_next("POST", "/v1/payment_links/");
  EXPECT_FALSE(sc::deactivate_payment_link(db, other));
  // Still active at the double, which is why neither attempt may be reported as a success.
  EXPECT_EQ(peer.link(other)["active"], true);
}

// Tells apart two kinds of failure: the provider answered with a refusal, or no answer came at
// all. Only a refusal has a status and a message from the provider.
TEST_F(StripeClientTest, RefusalsAndLostAnswersBecomeProviderErrors) {
  peer.refuse_next("POST", "/v1/prices", "Amount must be positive.", 400);
  // The connection error has its own handler ahead of the general one, so that a refusal reported
  // as a lost connection fails the test instead of passing as a ProviderError.
  try {
    link({{"Vase", 1}});
    ADD_FAILURE() << "no error";
  } catch (const sc::ProviderConnectionError&) {
    ADD_FAILURE() << "a refusal is an answer";
  } catch (const sc::ProviderError& error) {
    EXPECT_EQ(error.user_message(), "Amount must be positive.");
    EXPECT_EQ(error.http_status(), 400);
    EXPECT_NE(std::string(error.what()).find("400"), std::string::npos);
  }
  // The refused price stops the work, so no link is created without its line.
  EXPECT_TRUE(peer.requests_to("POST", "/v1/payment_links").empty());

  // A wrong key: the provider's 401 with its own message.
  set(sc::STRIPE_SECRET_KEY_SETTING, std::string("sk_test_falsch"));
  try {
    sc::find_paid_session(db, "plink_1");
    ADD_FAILURE() << "no error";
  } catch (const sc::ProviderError& error) {
    EXPECT_EQ(error.http_status(), 401);
    // The text for display is the provider's own message when there is one.
    EXPECT_EQ(error.display_text(), "Invalid API Key provided.");
  }
  set(sc::STRIPE_SECRET_KEY_SETTING, peer.key());

  // The connection is cut without an answer, so no status can be reported.
  peer.drop_next("GET", "/v1/checkout/sessions");
  EXPECT_THROW(sc::find_paid_session(db, "plink_1"), sc::ProviderConnectionError);

  // Nobody listens on the port of a stopped double.
  std::string closed;
  {
    // Destroyed at the end of the block; only its address is kept, and nothing answers there any
    // more.
    StripeDouble gone;
    closed = gone.base();
  }
  sc::set_api_base(closed);
  try {
    sc::find_paid_session(db, "plink_1");
    ADD_FAILURE() << "no error";
  } catch (const sc::ProviderConnectionError& error) {
    // Without an answer there is no message from the provider, so the text for display falls back
    // to that of the exception.
    EXPECT_TRUE(error.user_message().empty());
    EXPECT_EQ(error.display_text(), error.what());
  }
}

// An answer that never ends (sent in chunks, no length announced) is broken
// off at the size limit with a German message.
TEST(StripeClientLimits, EndlessAnswerIsBrokenOff) {
  // Declared before the server, which may go on writing until it notices
  // the client has gone: the counter must outlive it.
  std::atomic<long> sent{0};
  test_support::LoopbackServer endless;
  endless.server.Get(".*", [&](const auto&, auto& res) {
    // The library calls this provider again and again until it returns false, so the answer has no
    // end of its own.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The first piece opens an object with a list, and later ones add a long number with a
      // comma, so the data never becomes complete. Each later piece has 65534 + 2 = 65536 bytes.
      const std::string piece = sent == 0 ? std::string("{\"data\": [") : std::string(65534, '1') + ", ";
      // Writing fails once the client has closed the connection; returning false then ends the
      // answer.
      if (!sink.write(piece.data(), piece.size())) return false;
      sent += static_cast<long>(piece.size());
      return true;
    });
  });
  endless.start();
  try {
    // Built directly from key and address, so this test needs neither a database nor the
    // process-wide address.
    sc::Client("sk_test_x", endless.base()).get("/v1/checkout/sessions", {});
    ADD_FAILURE() << "no error";
  } catch (const sc::ProviderConnectionError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Die Antwort von Stripe ist größer als erwartet (mehr als 8 MB) und wurde abgebrochen.");
  }
  // Deliberately far above the limit of 8 MB, since data may be written that the client never
  // reads. It only has to show that the transfer stopped.
  EXPECT_LT(sent.load(), 64L * 1024 * 1024);
}

// Follows one payment through a partial refund, a repeated request and a second refund made at the
// provider. All amounts are in cents.
TEST_F(StripeClientTest, ChargeStateRefundsAndIdempotency) {
  const std::string id = link({{"Vase", 22.66}})["id"];
  const std::string session = peer.pay_link(id);
  auto state = sc::charge_state(db, session);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->charged, 2266);
  EXPECT_EQ(state->refunded, 0);
  EXPECT_FALSE(state->latest_refund);
  // No refund yet gives an empty answer, not an error.
  EXPECT_FALSE(sc::find_refund(db, session));
  // No "data." in front here, as a single session is fetched and not a list.
  EXPECT_EQ(peer.requests_to("GET", "/v1/checkout/sessions/" + session).at(0).param("expand[0]"),
            "payment_intent.latest_charge.refunds");

  const Json refund = sc::create_refund(db, state->payment_intent, 1000, "erstattung-1", {{"auftrag", "A-1"}});
  EXPECT_EQ(refund["status"], "succeeded");
  const auto sent = peer.requests_to("POST", "/v1/refunds").at(0);
  // The caller's key goes out with the request; it is what lets the provider recognise a
  // repetition.
  EXPECT_EQ(sent.idempotency_key, "erstattung-1");
  // Not passed by the caller: the client adds the reason itself.
  EXPECT_EQ(sent.param("reason"), "requested_by_customer");
  EXPECT_EQ(sent.param("amount"), "1000");
  EXPECT_EQ(sent.param("metadata[auftrag]"), "A-1");

  // Repeated after a lost answer: the same refund, not a second one.
  const Json again = sc::create_refund(db, state->payment_intent, 1000, "erstattung-1", {{"auftrag", "A-1"}});
  EXPECT_EQ(again["id"], refund["id"]);
  // The same key with another amount is not a repetition, so the provider refuses it.
  EXPECT_THROW(sc::create_refund(db, state->payment_intent, 500, "erstattung-1", {{"auftrag", "A-1"}}),
               sc::ProviderError);

  peer.refund_in_dashboard(session, 266);
  state = sc::charge_state(db, session);
  ASSERT_TRUE(state);
  // 1000 from the first refund and 266 from the dashboard. Had the repeated request made a refund
  // of its own, it would be 2266.
  EXPECT_EQ(state->refunded, 1266);
  ASSERT_TRUE(state->latest_refund);
  EXPECT_EQ((*state->latest_refund)["amount"], 266);  // newest first
  EXPECT_EQ((*sc::find_refund(db, session))["amount"], 266);

  // A session that was never paid has no intent and so no charge to report on; both readers answer
  // empty.
  peer.add_session(
      Json{{"id", "cs_ohne"}, {"payment_link", id}, {"payment_status", "unpaid"}, {"payment_intent", nullptr}});
  EXPECT_FALSE(sc::charge_state(db, "cs_ohne"));
  EXPECT_FALSE(sc::find_refund(db, "cs_ohne"));
}

// The environment may only point the client to a server on the same machine. Anything else is
// ignored in favour of the default address.
TEST(StripeApiBase, OnlyLoopbackAddressesAreTakenFromTheEnvironment) {
  // Accepted are just the two loopback addresses over http with a port from 1 to 65535 and nothing
  // after it. In the entry with "@", the part before that sign is only user information and the
  // real host comes after it, so comparing the beginning is not enough. The name "localhost" is
  // refused as well.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8111", true},
      {"http://[::1]:65535", true},
      {"http://127.0.0.1:8111/", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:80@evil.example", false},
      {"http://127.0.0.2:8111", false},
      {"http://localhost:8111", false},
      {"https://127.0.0.1:8111", false},
      {"https://api.example.com", false},
      {"", false},
  };
  for (const auto& [value, taken] : cases) {
    EXPECT_EQ(sc::detail::_loopback_api_base(value).has_value(), taken) << value;
    setenv(sc::API_BASE_ENV, value, 1);
    // A refused value raises no error; the call then reports the default address.
    EXPECT_EQ(sc::configure_api_base_from_environment(), taken ? std::string(value) : std::string(sc::DEFAULT_API_BASE))
        << value;
    // Returns to the default, so that no case starts from the address of the one before.
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
  }
  // A variable that is not set at all is a case apart from the empty one in the table, with the
  // same result.
  unsetenv(sc::API_BASE_ENV);
  EXPECT_EQ(sc::configure_api_base_from_environment(), sc::DEFAULT_API_BASE);
}

}  // namespace
