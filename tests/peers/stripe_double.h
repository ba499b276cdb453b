/*
 * Serves HTTP from inside the test process: two catch-all routes pass each GET or POST to one
 * handler, which records it, applies at most one queued fault, checks key and version, and then
 * routes it to a small in-memory store. Prices lead to links, links to sessions, and sessions to
 * intents, charges and refunds, all joined by id strings that are resolved when an expansion is
 * asked for. Tests change the same store directly through the public methods. One mutex guards
 * this state, because server threads and the test thread both touch it.
 */
#pragma once
// A loopback stand-in for the payment provider's API (Stripe), started by the
// tests on 127.0.0.1 with a free port. It answers the requests the program
// sends (prices; payment links and their switch-off; a link's checkout
// sessions newest first with their expansion; one session with its refunds;
// refunds), checks the bearer key and the API version header, answers
// refusals as 4xx {"error": {"type", "message", "code"}}, replays a repeated
// Idempotency-Key with equal parameters (400 for other ones), can drop or
// stall a request, records every request, and has "dashboard" hooks: pay a
// link, add a session as given, refund a payment.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/loopback_server.h"

namespace test_peers {

// A payment made through a link in the "dashboard".
struct StripePayment {
  // Used twice in the charge: as the value of "type" and as the name of the details object beside
  // it, so "card" gives {"type": "card", "card": {...}}.
  std::string type = "card";
  // None leaves the key out of the details, whereas a missing wallet is written as null.
  std::optional<std::string> brand = "visa";
  std::optional<std::string> last4 = "4242";
  std::optional<std::string> wallet;     // e.g. "apple_pay"
  // Presence decides, not the value: a fee of 0 still makes a balance transaction.
  std::optional<std::int64_t> fee = 59;  // cents; none: no balance transaction
  bool consent = false;                  // terms accepted at checkout
  std::optional<std::string> payer_name = "Erika Muster";
  std::optional<std::string> payer_email = "erika@example.org";
  std::int64_t created = 0;  // Unix seconds; 0: now
};

// Public methods lock mutex_ themselves, while route, the request handlers, make_refund and the
// expanded_ helpers expect it to be held already. The mutex is not recursive, so calling a locking
// public method from one of those would deadlock.
class StripeDouble {
 public:
  using Json = nlohmann::json;
  using Params = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string path;
    Params params;  // query or form body, in order
    std::string authorization;
    std::string version;
    std::string idempotency_key;
    // The first value of `name`, or none.
    std::optional<std::string> param(const std::string& name) const {
      for (const auto& [k, v] : params)
        if (k == name) return v;
      return std::nullopt;
    }
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. An empty prefix matches as soon as the request has a parameter.
    bool has_param_prefix(const std::string& prefix) const {
      for (const auto& [k, v] : params)
        if (k.rfind(prefix, 0) == 0) return true;
      return false;
    }
  };

  using Payment = StripePayment;

  // What the next matching request gets instead of its answer.
  struct Fault {
    std::string method;       // "" = any
    std::string path_prefix;  // "" = any
    // Values below 400 refuse nothing: after a possible stall the request goes on to its normal
    // answer.
    int status = 400;         // refusal status
    std::string type = "invalid_request_error";
    std::string message;
    std::string code;
    // Checked after the stall and before the status, so a dropped request never gets the refusal,
    // even though status defaults to 400.
    bool drop = false;  // close the connection without an answer
    int stall_ms = 0;   // wait before answering
  };

  // Compared as a whole string with the Stripe-Version header; a program moving to another API
  // version needs this changed with it.
  static constexpr const char* VERSION = "2026-08-26.dahlia";

  // The handlers are registered before the server starts, so the first request already finds them.
  // They capture this, so the object must stay where it is while the server runs.
  explicit StripeDouble(std::string key = "sk_test_double") : key_(std::move(key)) {
    server_.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    server_.start();
  }

  std::string base() const { return server_.base(); }
  const std::string& key() const { return key_; }

  // Returns a copy taken under the lock, so a test can walk through it while server threads go on
  // recording.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Takes no lock of its own because requests() does; holding the mutex here as well would
  // deadlock.
  std::vector<Request> requests_to(const std::string& method, const std::string& path_prefix) const {
    std::vector<Request> out;
    for (const Request& r : requests())
      if (r.method == method && r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
  }
  // Forgets only the record of requests; queued faults, stored objects and remembered idempotent
  // answers stay.
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // Faults wait in the order added. Each request uses up the first one that matches it, so two
  // equal faults hit two successive matching requests.
  void add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
  }
  // The error type stays at the Fault default, "invalid_request_error"; a test needing another
  // type fills a Fault and calls add_fault.
  void refuse_next(const std::string& method, const std::string& path_prefix, const std::string& message,
                   int status = 400, const std::string& code = "") {
    Fault f;
    f.method = method;
    f.path_prefix = path_prefix;
    f.message = message;
    f.status = status;
    f.code = code;
    add_fault(f);
  }
  void drop_next(const std::string& method, const std::string& path_prefix) {
    Fault f;
    f.method = method;
    f.path_prefix = path_prefix;
    f.drop = true;
    add_fault(f);
  }

  // The next matching request is answered only after `ms` milliseconds.
  void stall_next(const std::string& method, const std::string& path_prefix, int ms) {
    Fault f;
    f.method = method;
    f.path_prefix = path_prefix;
    // Needed because the default of 400 would turn the delayed answer into a refusal.
    f.status = 0;
    f.stall_ms = ms;
    add_fault(f);
  }

  // The stored objects.
  Json price(const std::string& id) const {
    // An unknown id throws std::out_of_range. The result is a copy, so later requests do not
    // change what the test holds.
    std::lock_guard lock(mutex_);
    return prices_.at(id);
  }
  Json link(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return links_.at(id);
  }
  // The ids come in the map's string order, not in order of creation: "plink_10" stands before
  // "plink_2".
  std::vector<std::string> link_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, l] : links_) ids.push_back(id);
    return ids;
  }
  // A link made here by hand (as if made earlier, or under another key).
  std::string add_link(bool active = true) {
    std::lock_guard lock(mutex_);
    // One counter numbers all kinds of object, so after "price_1" the next link is "plink_2".
    // Tests should use the returned id rather than predict it.
    const std::string id = "plink_" + std::to_string(++counter_);
    // Has no custom_text and an amount of 0; pay_link reads both with defaults, so such a link can
    // be paid and gives a session over 0 cents.
    links_[id] = Json{{"id", id},
                      {"object", "payment_link"},
                      {"active", active},
                      {"url", "https://buy.stripe.com/test_" + id},
                      {"line_items", Json::array()},
                      {"metadata", Json::object()},
                      {"amount", 0}};
    return id;
  }

  // Pays `link_id` once; the new session's id.
  std::string pay_link(const std::string& link_id, const Payment& payment = {}) {
    std::lock_guard lock(mutex_);
    // An unknown link throws here, before anything is stored. The reference stays valid because
    // the lock is held and links_ is not changed below.
    const Json& l = links_.at(link_id);
    const std::int64_t created = payment.created ? payment.created : now();
    // The four objects of one payment share this number: with 3 they are "ch_3", "txn_3", "pi_3"
    // and "cs_3".
    const std::string n = std::to_string(++counter_);
    Json method_details = Json{{"type", payment.type}};
    Json sub = Json::object();
    if (payment.brand) sub["brand"] = *payment.brand;
    if (payment.last4) sub["last4"] = *payment.last4;
    sub["wallet"] = payment.wallet ? Json{{"type", *payment.wallet}} : Json(nullptr);
    method_details[payment.type] = sub;
    // The balance transaction is stored in full; expanded_charge cuts it down to its id for
    // requests that did not ask for it.
    Json charge =
        Json{{"id", "ch_" + n},
             {"object", "charge"},
             {"created", created},
             {"amount", l.value("amount", 0)},
             {"amount_refunded", 0},
             {"payment_method_details", method_details},
             {"balance_transaction", payment.fee ? Json{{"id", "txn_" + n}, {"fee", *payment.fee}} : Json(nullptr)}};
    charges_[charge["id"]] = charge;
    intents_["pi_" + n] = Json{{"id", "pi_" + n}, {"object", "payment_intent"}, {"latest_charge", "ch_" + n}};
    // Holds the intent as a plain id, which is what lets expanded_session and refund_in_dashboard
    // follow it. The link's custom text is copied, so the session shows it as it was at payment.
    Json session =
        Json{{"id", "cs_" + n},
             {"object", "checkout.session"},
             {"payment_link", link_id},
             {"payment_status", "paid"},
             {"status", "complete"},
             {"created", created},
             {"amount_total", l.value("amount", 0)},
             {"payment_intent", "pi_" + n},
             {"consent", payment.consent ? Json{{"terms_of_service", "accepted"}} : Json(nullptr)},
             {"custom_text", l.value("custom_text", Json(nullptr))},
             {"customer_details", Json{{"name", payment.payer_name ? Json(*payment.payer_name) : Json()},
                                       {"email", payment.payer_email ? Json(*payment.payer_email) : Json()}}}};
    // Listing order follows insertion, not the created time: a payment given an old timestamp is
    // still listed first if it was added last.
    sessions_.push_back(session);
    return session["id"];
  }

  // A session stored as given (its payment_intent already expanded or null);
  // listed newest first after the ones added before.
  void add_session(Json session) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
  }

  // Refunds requested through the API from now on get `status` ("pending",
  // "failed", ...; empty: "succeeded"). A failed or canceled refund moves no money.
  void set_refund_status(std::string status) {
    // Stays in force for all later API refunds until set again. Dashboard refunds do not read it
    // and always succeed.
    std::lock_guard lock(mutex_);
    refund_status_ = std::move(status);
  }

  // A refund made in the dashboard.
  std::string refund_in_dashboard(const std::string& session_id, std::int64_t amount) {
    std::lock_guard lock(mutex_);
    // Only sessions whose payment_intent is an id string qualify. One added with an expanded or
    // null intent ends in the exception below, like an unknown id.
    for (const Json& s : sessions_)
      if (s["id"] == session_id && s["payment_intent"].is_string())
        return make_refund(s["payment_intent"].get<std::string>(), amount, Json::object());
    throw std::runtime_error("no such session");
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Splits before decoding, so an encoded "&" or "=" inside a value does not cut it. The pairs
  // keep the order in which they were sent, which the idempotency comparison relies on.
  static Params parse(const std::string& text) {
    Params out;
    std::size_t pos = 0;
    // For "a=1&b", the first pass takes "a=1" and moves pos to 4; the second finds no "&", takes
    // "b" with an empty value and moves pos to 6, past the size of 5, which ends the loop.
    while (pos <= text.size() && !text.empty()) {
      std::size_t amp = text.find('&', pos);
      if (amp == std::string::npos) amp = text.size();
      const std::string pair = text.substr(pos, amp - pos);
      const std::size_t eq = pair.find('=');
      if (!pair.empty())
        out.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                         eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true));
      pos = amp + 1;
    }
    return out;
  }

  static void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  // The "code" key is left out when empty, so a client sees it as absent rather than as an empty
  // string.
  static void refuse(httplib::Response& res, int status, const std::string& type, const std::string& message,
                     const std::string& code = "") {
    Json error{{"type", type}, {"message", message}};
    if (!code.empty()) error["code"] = code;
    answer(res, status, Json{{"error", error}});
  }

  // The caller must hold the lock and do any check of the amount. An unknown intent throws before
  // anything is stored.
  std::string make_refund(const std::string& intent_id, std::int64_t amount, const Json& metadata,
                          const std::string& status = "succeeded") {
    Json& intent = intents_.at(intent_id);
    Json& charge = charges_.at(intent["latest_charge"].get<std::string>());
    const std::string id = "re_" + std::to_string(++counter_);
    refunds_[id] =
        Json{{"id", id},         {"object", "refund"},   {"amount", amount},      {"payment_intent", intent_id},
             {"status", status}, {"metadata", metadata}, {"charge", charge["id"]}};
    // A pending refund already counts: on a charge of 5000 cents, 1200 pending makes
    // amount_refunded 1200, while 1200 failed leaves it at 0. The refund itself is listed either
    // way.
    if (status != "failed" && status != "canceled")
      charge["amount_refunded"] = charge["amount_refunded"].get<std::int64_t>() + amount;
    // Inserted at the front, so a charge's refunds are listed newest first.
    charge_refunds_[charge["id"].get<std::string>()].insert(charge_refunds_[charge["id"].get<std::string>()].begin(),
                                                            id);
    return id;
  }

  // Works on a copy, so the stored charge keeps its full balance transaction for later requests
  // that expand it.
  Json expanded_charge(const std::string& id, bool balance, bool refunds) const {
    Json charge = charges_.at(id);
    if (!balance && charge["balance_transaction"].is_object())
      charge["balance_transaction"] = charge["balance_transaction"]["id"];
    if (refunds) {
      Json data = Json::array();
      const auto it = charge_refunds_.find(id);
      if (it != charge_refunds_.end())
        for (const std::string& r : it->second) data.push_back(refunds_.at(r));
      charge["refunds"] = Json{{"object", "list"}, {"data", data}};
    }
    return charge;
  }
  Json expanded_session(Json session, bool charge, bool balance, bool refunds) const {
    // An intent that is already an object or null goes out exactly as add_session received it;
    // without a requested expansion the id stays a plain string.
    if (!session["payment_intent"].is_string() || !charge) return session;
    const auto intent_it = intents_.find(session["payment_intent"].get<std::string>());
    // A hand-made session may name an intent that was never stored; it then keeps its id instead
    // of failing.
    if (intent_it == intents_.end()) return session;
    // A copy again: the stored intent must keep its charge as an id, since make_refund and
    // create_refund look the charge up by it.
    Json intent = intent_it->second;
    if (intent["latest_charge"].is_string())
      intent["latest_charge"] = expanded_charge(intent["latest_charge"].get<std::string>(), balance, refunds);
    session["payment_intent"] = intent;
    return session;
  }

  // The order matters: a request is recorded first, so tests also see dropped and refused ones,
  // and faults come before the key check, so even a request with a wrong key uses one up.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.params = parse(req.method == "GET" ? std::string() : req.body);
    if (req.method == "GET")
      for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    r.authorization = req.get_header_value("Authorization");
    r.version = req.get_header_value("Stripe-Version");
    r.idempotency_key = req.get_header_value("Idempotency-Key");

    std::optional<Fault> fault;
    {
      // The lock covers only recording and taking the fault. It is released before the sleep
      // below, so a stalled request does not hold up other requests or the test's own calls.
      std::lock_guard lock(mutex_);
      requests_.push_back(r);
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->method.empty() || it->method == r.method) && r.path.rfind(it->path_prefix, 0) == 0) {
          // Copied before the erase, which destroys the element and invalidates the iterator; the
          // break then leaves the loop without using it again.
          fault = *it;
          faults_.erase(it);
          break;
        }
      }
    }
    if (fault) {
      if (fault->stall_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fault->stall_ms));
      if (fault->drop) {
        // Headers promise a body that never comes; the connection closes.
        res.set_content_provider(100, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      if (fault->status >= 400) {
        refuse(res, fault->status, fault->type, fault->message, fault->code);
        return;
      }
    }
    if (r.authorization != "Bearer " + key_) {
      refuse(res, 401, "invalid_request_error", "Invalid API Key provided.");
      return;
    }
    if (r.version != VERSION) {
      refuse(res, 400, "invalid_request_error", "Invalid Stripe API version: " + r.version);
      return;
    }
    // Held for the whole handler, so each request sees and changes the store as one step.
    std::lock_guard lock(mutex_);
    route(r, res);
  }

  // Accepts "expand[]" as well as numbered keys such as "expand[0]", and returns the values in
  // request order.
  static std::vector<std::string> expansions(const Request& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.params)
      if (k == "expand[]" || k.rfind("expand[", 0) == 0) out.push_back(v);
    return out;
  }
  static bool contains(const std::vector<std::string>& list, const std::string& value) {
    for (const auto& v : list)
      if (v == value) return true;
    return false;
  }

  // The paths with a trailing slash take whatever follows as the object's id. Combinations not
  // listed, such as a GET on a payment link, get the 404 at the end.
  void route(const Request& r, httplib::Response& res) {
    if (r.method == "POST" && r.path == "/v1/prices") return create_price(r, res);
    if (r.method == "POST" && r.path == "/v1/payment_links") return create_link(r, res);
    if (r.method == "POST" && r.path.rfind("/v1/payment_links/", 0) == 0) return update_link(r, res);
    if (r.method == "GET" && r.path == "/v1/checkout/sessions") return list_sessions(r, res);
    if (r.method == "GET" && r.path.rfind("/v1/checkout/sessions/", 0) == 0) return read_session(r, res);
    if (r.method == "POST" && r.path == "/v1/refunds") return create_refund(r, res);
    refuse(res, 404, "invalid_request_error", "Unrecognized request URL (" + r.method + ": " + r.path + ")");
  }

  void create_price(const Request& r, httplib::Response& res) {
    const auto currency = r.param("currency");
    const auto amount = r.param("unit_amount");
    const auto name = r.param("product_data[name]");
    if (!currency || !amount || !name) return refuse(res, 400, "invalid_request_error", "Missing parameter.");
    std::int64_t cents = 0;
    try {
      std::size_t used = 0;
      cents = std::stoll(*amount, &used);
      // The conversion stops at the first character that is no digit: "12.5" would give 12 with 2
      // of 4 characters used, so it is refused instead of being cut short.
      if (used != amount->size()) throw std::invalid_argument("amount");
    } catch (const std::exception&) {
      return refuse(res, 400, "invalid_request_error", "Invalid integer: " + *amount);
    }
    if (cents < 0) return refuse(res, 400, "invalid_request_error", "Invalid unit_amount: must be at least 0");
    const std::string id = "price_" + std::to_string(++counter_);
    prices_[id] =
        Json{{"id", id}, {"object", "price"}, {"currency", *currency}, {"unit_amount", cents}, {"product_name", *name}};
    answer(res, 200, prices_[id]);
  }

  void create_link(const Request& r, httplib::Response& res) {
    Json items = Json::array();
    std::int64_t total = 0;
    // Items must be numbered from 0 without a gap: the first missing index ends the loop, so with
    // items 0 and 2 only item 0 is read.
    for (int i = 0;; ++i) {
      const auto price = r.param("line_items[" + std::to_string(i) + "][price]");
      if (!price) break;
      const auto quantity = r.param("line_items[" + std::to_string(i) + "][quantity]");
      if (!prices_.count(*price))
        return refuse(res, 400, "invalid_request_error", "No such price: '" + *price + "'", "resource_missing");
      items.push_back(Json{{"price", *price}, {"quantity", quantity ? std::stoll(*quantity) : 0}});
      total += prices_[*price]["unit_amount"].get<std::int64_t>();
    }
    if (items.empty()) return refuse(res, 400, "invalid_request_error", "Missing required param: line_items.");
    Json metadata = Json::object();
    Json custom_text = Json(nullptr);
    for (const auto& [k, v] : r.params) {
      // Takes the name between the brackets: "metadata[order_id]" has 18 characters, so 8 are
      // taken from position 9, giving "order_id". The two tests ensure at least 10 characters, so
      // the subtraction cannot wrap.
      if (k.rfind("metadata[", 0) == 0 && k.back() == ']') metadata[k.substr(9, k.size() - 10)] = v;
    }
    const auto consent_message = r.param("custom_text[terms_of_service_acceptance][message]");
    const auto submit_message = r.param("custom_text[submit][message]");
    // With neither message sent, custom_text stays null instead of becoming an empty object.
    if (consent_message || submit_message) {
      custom_text = Json::object();
      if (consent_message) custom_text["terms_of_service_acceptance"] = Json{{"message", *consent_message}};
      if (submit_message) custom_text["submit"] = Json{{"message", *submit_message}};
    }
    const std::string id = "plink_" + std::to_string(++counter_);
    links_[id] = Json{{"id", id},
                      {"object", "payment_link"},
                      {"active", true},
                      {"url", "https://buy.stripe.com/test_" + id},
                      {"line_items", items},
                      {"metadata", metadata},
                      {"custom_text", custom_text},
                      {"amount", total}};
    answer(res, 200, links_[id]);
  }

  void update_link(const Request& r, httplib::Response& res) {
    const std::string id = r.path.substr(std::string("/v1/payment_links/").size());
    const auto it = links_.find(id);
    if (it == links_.end())
      return refuse(res, 404, "invalid_request_error", "No such payment_link: '" + id + "'", "resource_missing");
    // Only this parameter changes the link. A value other than "true" switches it off, and leaving
    // it out keeps the state; the whole link is returned either way.
    if (const auto active = r.param("active")) it->second["active"] = *active == "true";
    answer(res, 200, it->second);
  }

  void list_sessions(const Request& r, httplib::Response& res) {
    const auto link = r.param("payment_link");
    int limit = 10;
    if (const auto l = r.param("limit")) limit = std::stoi(*l);
    const auto expand = expansions(r);
    // Naming a deeper path implies the levels above it, so each of the three turns on the
    // expansion of intent and charge; only the longest also brings the full balance transaction.
    const bool charge = contains(expand, "data.payment_intent") ||
                        contains(expand, "data.payment_intent.latest_charge") ||
                        contains(expand, "data.payment_intent.latest_charge.balance_transaction");
    const bool balance = contains(expand, "data.payment_intent.latest_charge.balance_transaction");
    Json data = Json::array();
    // Walks backwards for newest first. The limit counts sessions that were taken, not those
    // looked at, so sessions of other links do not use it up.
    for (auto it = sessions_.rbegin(); it != sessions_.rend() && static_cast<int>(data.size()) < limit; ++it)
      if (!link || (*it)["payment_link"] == *link) data.push_back(expanded_session(*it, charge, balance, false));
    answer(res, 200, Json{{"object", "list"}, {"data", data}, {"has_more", false}});
  }

  void read_session(const Request& r, httplib::Response& res) {
    const std::string id = r.path.substr(std::string("/v1/checkout/sessions/").size());
    // This one expansion switches intent, charge and refunds on together; without it the intent
    // stays an id. The balance transaction is given as an id in this answer.
    const bool refunds = contains(expansions(r), "payment_intent.latest_charge.refunds");
    for (const Json& s : sessions_)
      if (s["id"] == id) return answer(res, 200, expanded_session(s, refunds, false, refunds));
    refuse(res, 404, "invalid_request_error", "No such checkout.session: '" + id + "'", "resource_missing");
  }

  void create_refund(const Request& r, httplib::Response& res) {
    const auto intent = r.param("payment_intent");
    const auto amount = r.param("amount");
    if (!intent || !amount) return refuse(res, 400, "invalid_request_error", "Missing parameter.");
    // The replay comes before the checks on the charge. After a full refund of 5000 cents, a
    // repeat with the same key gets the first answer again, while a new request would fail as
    // exceeding the charge.
    if (!r.idempotency_key.empty()) {
      const auto seen = idempotent_.find(r.idempotency_key);
      if (seen != idempotent_.end()) {
        // Compares names, values and order, so the same parameters sent in another order count as
        // different ones.
        if (seen->second.first != r.params)
          return refuse(res, 400, "idempotency_error",
                        "Keys for idempotent requests can only be used with the same parameters they were "
                        "first used with.");
        return answer(res, 200, seen->second.second);
      }
    }
    if (!intents_.count(*intent))
      return refuse(res, 400, "invalid_request_error", "No such payment_intent: '" + *intent + "'", "resource_missing");
    const Json& charge = charges_.at(intents_[*intent]["latest_charge"].get<std::string>());
    const std::int64_t cents = std::stoll(*amount);
    // With 5000 cents charged and 1200 refunded, 3800 more is accepted and 3801 refused. Failed
    // and canceled refunds do not reduce what is left.
    if (cents + charge["amount_refunded"].get<std::int64_t>() > charge["amount"].get<std::int64_t>())
      return refuse(res, 400, "invalid_request_error", "Refund amount is greater than unrefunded amount on charge.");
    Json metadata = Json::object();
    for (const auto& [k, v] : r.params)
      if (k.rfind("metadata[", 0) == 0 && k.back() == ']') metadata[k.substr(9, k.size() - 10)] = v;
    const std::string id = make_refund(*intent, cents, metadata, refund_status_.empty() ? "succeeded" : refund_status_);
    // Reached only on success, so a refused request leaves its key free for another try with other
    // parameters. The answer is stored as a copy and replayed as it was then.
    if (!r.idempotency_key.empty()) idempotent_[r.idempotency_key] = {r.params, refunds_[id]};
    answer(res, 200, refunds_[id]);
  }

  // Never changed after construction, which is why handle can read it without the lock.
  std::string key_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<Fault> faults_;
  // Each map is keyed by object id. Entries are never removed, so an id held by another stored
  // object stays resolvable.
  std::map<std::string, Json> prices_, links_, charges_, intents_, refunds_;
  // Charge id to its refund ids, newest first; a charge without refunds has no entry.
  std::map<std::string, std::vector<std::string>> charge_refunds_;
  std::vector<Json> sessions_;  // oldest first
  // Idempotency key to the parameters first sent with it and the answer they got.
  std::map<std::string, std::pair<Params, Json>> idempotent_;
  std::int64_t counter_ = 0;
  std::string refund_status_;
  test_support::LoopbackServer server_;  // last: stopped before the state above goes
};

}  // namespace test_peers
