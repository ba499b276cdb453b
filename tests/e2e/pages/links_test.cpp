// Every link of the program leads somewhere: the real application is served
// over HTTP on loopback with a fresh data folder (plus one customer and one
// filament, made through their forms, and orders in later states written into
// the database), and every same-origin link, resource and GET form target
// reachable from "/" is fetched. Each must answer 200 (after redirects).

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <deque>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/core/config.h"
#include "app/terms.h"
#include "app/zip_writer.h"
#include "common/temp_dir.h"
#include "server_process.h"
#include "sql/connection.h"
#include "web/app.h"
#include "web/routing.h"

namespace {

namespace fs = std::filesystem;

struct Answer {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string url;  // after redirects
  std::string error;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request; GET follows redirects, POST (with `form` url-encoded) does not.
Answer fetch(const std::string& url, const std::optional<std::string>& form = std::nullopt,
             const std::string& origin = "") {
  Answer a;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  if (!origin.empty()) headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  if (form) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    a.error = curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
  const char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type) a.content_type = type;
  const char* effective = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
  a.url = effective ? effective : url;
  return a;
}

std::string url_encode(const std::string& text) {
  char* out = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string s = out ? out : "";
  curl_free(out);
  return s;
}

// `reference` resolved against `base` the way a browser does it, without its
// fragment; nothing for another scheme (mailto:, javascript:, data:) or a
// reference that is no URL.
std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // An empty reference or a bare fragment is the page itself with its query;
  // libcurl would drop the query there.
  const bool same_page = reference.empty() || reference[0] == '#';
  if (!same_page && curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  const bool http = scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  if (!http) return std::nullopt;
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  std::string s = full;
  curl_free(full);
  return s;
}

// The same page regardless of the return target it carries: `back` only
// says where the page leads back to, and it grows with every page visited.
std::string visit_key(const std::string& url) {
  const auto q = url.find('?');
  if (q == std::string::npos) return url;
  std::string key = url.substr(0, q);
  std::string_view query(url);
  query.remove_prefix(q + 1);
  std::set<std::string> kept;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (part.rfind("back=", 0) != 0 && part != "back") kept.emplace(part);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  char sep = '?';
  for (const auto& p : kept) {
    key += sep + p;
    sep = '&';
  }
  return key;
}

const char* attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

bool is_get_form(const GumboElement& form) {
  const char* method = attribute(form, "method");
  if (!method) return true;
  std::string m = method;
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m == "get";
}

// The references a browser follows or loads from a page: links, resources,
// and the targets of forms sent with GET (their own or a submit button's).
void references(const GumboNode* node, bool in_get_form, std::vector<std::string>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& e = node->v.element;
  auto add = [&](const char* name) {
    if (const char* v = attribute(e, name)) out.emplace_back(v);
  };
  switch (e.tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_LINK:
      add("href");
      break;
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SOURCE:
      add("src");
      break;
    case GUMBO_TAG_FORM:
      in_get_form = is_get_form(e);
      // A form without action is sent to the page itself.
      if (in_get_form) out.emplace_back(attribute(e, "action") ? attribute(e, "action") : "");
      break;
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_INPUT:
      if (in_get_form && attribute(e, "formaction") && !attribute(e, "formmethod")) add("formaction");
      break;
    default:
      break;
  }
  for (unsigned i = 0; i < e.children.length; ++i)
    references(static_cast<const GumboNode*>(e.children.data[i]), in_get_form, out);
}

// The quoted texts of a script that begin with "/": the addresses a page
// script sends to (the program puts them there with url_for).
void script_paths(std::string_view script, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char quote = script[i];
    if ((quote != '"' && quote != '\'' && quote != '`') || i + 1 >= script.size() || script[i + 1] != '/') continue;
    const std::size_t end = script.find(quote, i + 1);
    if (end == std::string_view::npos) break;
    const std::string_view text = script.substr(i + 1, end - i - 1);
    if (text.find_first_of(" \n<>") == std::string_view::npos && text.rfind("//", 0) != 0) out.emplace_back(text);
    i = end;
  }
}

// What a page sends with POST: the targets of its POST forms (their own
// action, the page itself without one, or a submit button's formaction), and
// for its scripts every data attribute that holds an address and every
// address quoted in an inline script.
void post_targets(const GumboNode* node, bool in_post_form, std::vector<std::string>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& e = node->v.element;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (std::string_view(a->name).rfind("data-", 0) == 0 && a->value[0] == '/' && a->value[1] != '/')
      out.emplace_back(a->value);
  }
  if (e.tag == GUMBO_TAG_FORM) {
    in_post_form = !is_get_form(e);
    if (in_post_form) out.emplace_back(attribute(e, "action") ? attribute(e, "action") : "");
  }
  if ((e.tag == GUMBO_TAG_BUTTON || e.tag == GUMBO_TAG_INPUT) && in_post_form && attribute(e, "formaction"))
    out.emplace_back(attribute(e, "formaction"));
  if (e.tag == GUMBO_TAG_SCRIPT && !attribute(e, "src"))
    for (unsigned i = 0; i < e.children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA) script_paths(child->v.text.text, out);
    }
  for (unsigned i = 0; i < e.children.length; ++i)
    post_targets(static_cast<const GumboNode*>(e.children.data[i]), in_post_form, out);
}

std::vector<std::string> post_targets_of(const std::string& html) {
  std::vector<std::string> out;
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  post_targets(parsed->root, false, out);
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  return out;
}

// The decoded path of an absolute address, as the route map matches it.
std::string decoded_path(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK) return {};
  std::string s = path;
  curl_free(path);
  return s;
}

// The POST rules that no page the crawler reaches can show, each with the
// reason; every other POST rule of every blueprint is the target of a form,
// a data attribute or a page script on a reached page.
const std::map<std::string, std::string>& unreached_post_rules() {
  static const std::map<std::string, std::string> list = {
      {"notifications_page",
       "its button shows only while entries stay unread after a visit the browser did not vouch for as its own"},
      {"orders.undo_status", "offered in the message right after a status change, which the crawler never makes"},
      {"orders.cancel_submit", "its form is the answer of orders.cancel_start, a POST the crawler never sends"},
      {"orders.withdrawal_submit", "its form is the answer of orders.cancel_start, a POST the crawler never sends"},
      {"articles.import_run", "its form is the answer of articles.import_preview, a POST the crawler never sends"},
      {"customers.import_run", "its form is the answer of customers.import_preview, a POST the crawler never sends"},
      {"settings.drucker_choose", "its form is the answer of settings.drucker_lookup, which asks the maker's cloud"},
      {"instance_lock.override",
       "its page shows only while another PC holds the data folder; a test server takes no lock on its folder"},
      {"instance_lock.release", "sent by a program on this PC (it answers only loopback clients), not by a page"},
      {"update.install", "shown only for an update signed by the maker, which comes from the update server"},
      {"settings.check_data_folder",
       "shown only when the data folder may change; a test server's folder is fixed by KESTRUN_DATA_DIR"},
      {"settings.change_data_folder",
       "shown only when the data folder may change; a test server's folder is fixed by KESTRUN_DATA_DIR"},
  };
  return list;
}

std::vector<std::string> references_of(const std::string& html) {
  std::vector<std::string> out;
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  references(parsed->root, false, out);
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  return out;
}

TEST(LinkResolution, BrowserRulesAndReturnTargets) {
  const std::string page = "http://127.0.0.1:7/einstellungen/?tab=firma";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/kunden/", "http://127.0.0.1:7/kunden/"},
      {"?tab=preis", "http://127.0.0.1:7/einstellungen/?tab=preis"},
      {"", "http://127.0.0.1:7/einstellungen/?tab=firma"},
      {"#section-strom", "http://127.0.0.1:7/einstellungen/?tab=firma"},
      {"strom", "http://127.0.0.1:7/einstellungen/strom"},
      {"../kunden/?q=a#x", "http://127.0.0.1:7/kunden/?q=a"},
      {"mailto:a@example.de", std::nullopt},
      {"javascript:void(0)", std::nullopt},
  };
  for (const auto& [reference, expected] : cases) EXPECT_EQ(resolve(page, reference), expected) << reference;
  EXPECT_EQ(visit_key("http://h/kunden/3?back=%2Fkunden%2F%3Fq%3Da&x=1"), "http://h/kunden/3?x=1");
  EXPECT_EQ(visit_key("http://h/kunden/?q=a"), "http://h/kunden/?q=a");

  const auto found = references_of(
      "<a href='/a'>a</a><a href='mailto:x'>m</a><link href='/s.css'><script src='/j.js'></script>"
      "<form action='/suche'><button formaction='/anders'>x</button></form>"
      "<form method='post' action='/speichern'><button formaction='/loeschen'>x</button></form>"
      "<form><input name='q'></form>");
  EXPECT_EQ(found, (std::vector<std::string>{"/a", "mailto:x", "/s.css", "/j.js", "/suche", "/anders", ""}));
}

class Links : public ::testing::Test {
 protected:
  static inline e2e::ServerProcess server;
  static inline fs::path data_dir;

  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    data_dir = e2e::temp_dir("norvelka-e2e-links");
    // The payment provider's key is set by the crawl: its calls go nowhere.
    setenv("NORVELKA_STRIPE_API_BASE", "http://127.0.0.1:9", 1);
    server.start(data_dir);
    unsetenv("NORVELKA_STRIPE_API_BASE");
  }
  static void TearDownTestSuite() {
    server.stop();
    std::error_code ec;
    if (!data_dir.empty()) fs::remove_all(data_dir, ec);
    curl_global_cleanup();
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("NORVELKA_TEST_SERVER"), nullptr);
    ASSERT_GT(server.port(), 0) << "Testserver nicht gestartet";
  }

  // Sends a form the way the page does; a success answers with a redirect.
  void post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);
    const Answer a = fetch(server.url(path), body, server.url(""));
    ASSERT_TRUE(a.error.empty()) << path << ": " << a.error;
    ASSERT_EQ(a.status, 302) << path << ": " << a.body;
  }

  // Orders in the later states of their lives, written straight into the
  // database: an offer with its number, a cancelled order with its correction
  // invoice, an open withdrawal, and a digital order with a file to deliver.
  static void seed_orders() {
    sql::Connection db(data_dir / "database.db");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"invoice_mode", "norvelka"},
                                                          {"offer_mode", "norvelka"},
                                                          {"company_name", "Druck & Co"},
                                                          {"company_owner_name", "Anna Muster"},
                                                          {"company_street", "Hauptstr. 1"},
                                                          {"company_zip_code", "12345"},
                                                          {"company_city", "Berlin"},
                                                          {"company_email", "shop@example.org"},
                                                          {"company_tax_number", "12/345"},
                                                          {"confirmation_sender_email", "shop@example.org"},
                                                          {"confirmation_sender_app_password", "geheim"},
                                                          {"payment_methods", R"([{"key": "cash", "active": true}])"},
                                                          {"payment_info_methods", R"(["cash"])"}})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.execute(
        "INSERT INTO customers (id, name, email, customer_number) VALUES (900, 'Berta Beispiel', "
        "'berta@example.de', 900)");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, offer_number, offer_created_at, "
        "offer_payment_choice) VALUES (901, 901, 900, 'angefragt', 'individual', '2026-0001', "
        "date('now', 'localtime'), 'cash')");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, storniert_am, storno_stufe, "
        "einbehalt_betrag, erstattung_betrag, storno_regel_text) "
        "VALUES (902, 902, 900, 'storniert', 'individual', datetime('now'), 2, 10, 15, "
        "'Bearbeitungspauschale')");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, shipping_method, "
        "widerruf_eingegangen_am, ruecksendung_status) "
        "VALUES (903, 903, 900, 'widerruf_offen', 'standard', 'DHL', datetime('now'), 'offen')");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, stripe_paid_at, "
        "digital_consent_at, digital_consent_source, digital_consent_text) "
        "VALUES (904, 904, 900, 'in_arbeit', 'digital', '2026-03-14 10:00:00', '2026-03-14 10:00:00', "
        "'stripe', 'Ich stimme zu.')");
    for (const int order : {901, 902, 903, 904})
      db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25.0, 1)",
                 {order});
    // A payment that came after the offer expired, a digital order still
    // without consent, a shipped order and one ready for pickup.
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, payment_after_expiry) "
        "VALUES (907, 907, 900, 'abgelaufen', 'individual', 1)");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type) "
        "VALUES (908, 908, 900, 'in_arbeit', 'digital')");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, shipping_method) "
        "VALUES (909, 909, 900, 'versendet', 'individual', 'DHL')");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type) "
        "VALUES (910, 910, 900, 'fertig', 'individual')");
    // An offer still waiting for its answer, which may go out by mail, and a
    // cancelled order paid by card whose refund reference may be typed.
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type) "
        "VALUES (914, 914, 900, 'angefragt', 'individual')");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, order_type, storniert_am, storno_stufe, "
        "einbehalt_betrag, erstattung_betrag, storno_regel_text) "
        "VALUES (915, 915, 900, 'storniert', 'individual', datetime('now'), 1, 0, 25, 'Kostenfrei')");
    db.execute(
        "INSERT INTO payments (order_id, customer_id, payment_number, amount, paid_at, stripe_checkout_session_id, "
        "refunded_amount, refund_reason) "
        "VALUES (915, 900, 'PAY-2026-0003', 25, '2026-03-02', 'cs_crawler_915', 25, 'stornierung')");
    for (const int order : {914, 915})
      db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25.0, 1)",
                 {order});
    db.execute("INSERT INTO order_items (id, order_id, description, quantity) VALUES (911, 901, 'Halter', 1)");
    db.execute(
        "INSERT INTO order_status_history (order_id, event_type, old_status, new_status) "
        "VALUES (903, 'shipped', 'in_arbeit', 'versendet'), (903, 'withdrawal_received', 'versendet', "
        "'widerruf_offen'), (902, 'cancelled', 'in_arbeit', 'storniert')");
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "paid_date) VALUES (905, '2026-0001', 902, 900, '2026-03-01', '', 'bezahlt', 25, '2026-03-01')");
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "credit_for_invoice_id, retained_amount) "
        "VALUES (906, 'RK-2026-0001', 902, 900, '2026-03-05', '', 'bezahlt', -15, 905, 10)");
    db.execute(
        "INSERT INTO payments (order_id, invoice_id, customer_id, payment_number, amount, paid_at, "
        "refunded_amount, refund_reason, credit_note_id) "
        "VALUES (902, 905, 900, 'PAY-2026-0001', 25, '2026-03-01', 15, 'stornierung', 906)");
    db.commit();
    const fs::path delivery = data_dir / "kunden" / "K-0900" / "Auftrag-A-0904" / "Lieferung";
    fs::create_directories(delivery);
    std::ofstream(delivery / "modell.stl") << "solid vase\nendsolid vase\n";
    const fs::path order_folder = data_dir / "kunden" / "K-0900" / "Auftrag-A-0901";
    fs::create_directories(order_folder / "Teil-911");
    std::ofstream(order_folder / "Skizze.png") << "png";
    std::ofstream(order_folder / "Teil-911" / "halter.stl") << "solid halter\nendsolid halter\n";
  }

  // The records of the other pages and the states that show more actions:
  // articles with files, images and stock, an expense with its receipt, an
  // open invoice, payment links, a planned part and a blocked time, printers
  // of each connection, a logo and legal texts, LAN sharing switched on and
  // a payment provider key (its calls go to a closed loopback port).
  static void seed_records() {
    sql::Connection db(data_dir / "database.db");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"lan_access_enabled", "1"},
             {"stripe_secret_key", "sk_test_crawler"},
             {"stripe_offered", "1"},
             {"bambu_user_id", "u_1"},
             {"bambu_access_token", "token"},
             {"logo_upload_filename", "logo.png"},
             {"legal_documents_mode", "separate"},
             // The open invoice is the newest one, so it may still be deleted.
             {"next_invoice_number_2026", "3"}})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.execute(
        "INSERT INTO articles (id, kind, name, price, active, stock_enabled, stock_min, article_number, thumb) "
        "VALUES (920, 'druck', 'Vase', 24.9, 1, 1, 2, 920, NULL)");
    db.execute(
        "INSERT INTO article_stock_moves (id, article_id, combo, delta, note) VALUES (921, 920, '', 5, 'Start')");
    db.execute(
        "INSERT INTO expenses (id, date, category, description, amount, receipt_path) "
        "VALUES (930, date('now'), 'Material', 'Filament', 24.99, '930.pdf')");
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
        "VALUES (913, '2026-0002', 901, 900, date('now'), date('now', '+14 days'), 'offen', 25)");
    // A free invoice of last year that was mailed: it can only be set aside.
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "invoice_sent_at) VALUES (914, '2025-0007', NULL, 900, '2025-12-01', '2025-12-15', 'offen', 30, "
        "'2025-12-01 10:00:00')");
    db.execute(
        "INSERT INTO invoice_items (invoice_id, description, price, sort_order) VALUES (914, 'Reparatur', 30, 0)");
    db.execute(
        "INSERT INTO standalone_payment_links (id, items_json, amount, stripe_payment_link_id, "
        "stripe_payment_link_url, active, customer_name) VALUES (940, '[{\"description\": \"Vase\", \"amount\": "
        "24.9}]', 24.9, 'plink_940', 'https://buy.stripe.com/test_940', 1, 'Berta Beispiel')");
    db.execute(
        "INSERT INTO payments (id, customer_name, payment_number, amount, paid_at, description) "
        "VALUES (970, 'Marktkunde', 'PAY-2026-0002', 12, date('now'), 'Vase auf dem Markt')");
    db.execute(
        "UPDATE orders SET stripe_payment_link_id = 'plink_910', stripe_payment_link_url = "
        "'https://buy.stripe.com/test_910' WHERE id = 910");
    db.execute(
        "INSERT INTO printers (id, name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) VALUES "
        "(950, 'X1C', '00M09A350100123', 1, 'lan', '127.0.0.1', '12345678', 'bambu'), "
        "(951, 'P1S', '01P00A400200456', 2, 'cloud', NULL, NULL, 'bambu'), "
        "(952, 'Voron', NULL, 3, 'lan', 'http://127.0.0.1:9', '', 'moonraker')");
    db.execute(
        "UPDATE order_items SET print_time_hours = 2, planned_start = strftime('%Y-%m-%dT09:00', 'now', "
        "'localtime'), planned_printer_id = 950 WHERE id = 911");
    db.execute(
        "INSERT INTO printer_blocks (id, title, note, start, hours, printer_id) VALUES (960, 'Wartung', '', "
        "strftime('%Y-%m-%dT14:00', 'now', 'localtime'), 2, 950)");
    db.commit();
    const fs::path images = data_dir / "artikel" / "920" / "bilder";
    fs::create_directories(images);
    const fs::path article_files = data_dir / "artikel" / "920" / "dateien";
    fs::create_directories(article_files);
    std::ofstream(article_files / "vase.stl") << "solid vase\nendsolid vase\n";
    // A valid PNG of one white pixel: documents print the logo.
    static const unsigned char PNG[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
        0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0x05, 0xfe, 0x02, 0xfe, 0x0d,
        0xef, 0x46, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    for (const fs::path& image : {data_dir / "logo.png", images / "foto.png"})
      std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(PNG), sizeof PNG);
    // A sliced project with its plate preview, which the article form shows.
    app::ZipWriter project;
    project.add_bytes("Metadata/plate_1.png", std::string(reinterpret_cast<const char*>(PNG), sizeof PNG));
    std::ofstream(article_files / "halter.3mf", std::ios::binary) << project.finish();
    fs::create_directories(data_dir / "ausgaben");
    std::ofstream(data_dir / "ausgaben" / "930.pdf") << "%PDF-1.4\n%%EOF\n";
    fs::create_directories(data_dir / "rechtstexte");
    for (const char* name : {"agb.pdf", "widerrufsbelehrung.pdf", "agb-und-widerrufsbelehrung.pdf"})
      std::ofstream(data_dir / "rechtstexte" / name) << "%PDF-1.4\n%%EOF\n";
  }
};

TEST_F(Links, EveryLinkReachableFromTheStartPageLeadsToAPage) {
  // A customer and a filament, so that their pages and rows are part of the walk.
  post_form("/kunden/neu", {{"name", "Erika Muster"}, {"email", "erika@example.de"}, {"city", "Ulm"}});
  post_form("/filamente/speichern", {{"manufacturer", "Bambu Lab"},
                                     {"material", "PLA"},
                                     {"color", "Rot"},
                                     {"color_hex", "#D32F2F"},
                                     {"price_per_kg", "24,99"}});
  seed_orders();
  seed_records();

  const std::string origin = server.url("/");
  std::map<std::string, std::string> broken;  // url -> status and page it was found on
  std::size_t fetched = 0;
  bool saw_customer = false, saw_filament_export = false;
  std::set<int> seeded_pages;
  std::map<std::string, std::string> posted;  // decoded path a page may send to -> that page
  constexpr std::size_t LIMIT = 2000;

  // Every page reachable from `start`, each fetched once per walk.
  const auto walk = [&](const std::string& start) {
    std::deque<std::pair<std::string, std::string>> queue = {{start, "(Start)"}};  // url, page it was found on
    std::set<std::string> seen = {visit_key(start)};
    while (!queue.empty() && fetched < LIMIT) {
      const auto [url, found_on] = queue.front();
      queue.pop_front();
      const Answer a = fetch(url);
      ++fetched;
      if (!a.error.empty() || a.status != 200) {
        broken[url] = (a.error.empty() ? std::to_string(a.status) : a.error) + " (verlinkt auf " + found_on + ")";
        continue;
      }
      if (url.find("/kunden/") != std::string::npos && a.body.find("Erika Muster") != std::string::npos &&
          a.body.find("Kontakt") != std::string::npos)
        saw_customer = true;
      if (url.find("/filamente/export") != std::string::npos) saw_filament_export = true;
      for (const int order : {901, 902, 903, 904})
        if (visit_key(url) == server.url("/auftraege/" + std::to_string(order))) seeded_pages.insert(order);
      // The program's own scripts send to the addresses they quote.
      if (a.content_type.find("javascript") != std::string::npos && a.url.rfind(origin, 0) == 0) {
        std::vector<std::string> quoted;
        script_paths(a.body, quoted);
        for (const std::string& target : quoted)
          if (const auto absolute = resolve(a.url, target); absolute && absolute->rfind(origin, 0) == 0)
            posted.emplace(decoded_path(*absolute), a.url);
        continue;
      }
      // Only the program's own HTML pages are searched for more links.
      if (a.content_type.rfind("text/html", 0) != 0 || a.url.rfind(origin, 0) != 0) continue;
      for (const std::string& target : post_targets_of(a.body))
        if (const auto absolute = resolve(a.url, target); absolute && absolute->rfind(origin, 0) == 0)
          posted.emplace(decoded_path(*absolute), a.url);
      for (const std::string& reference : references_of(a.body)) {
        const auto target = resolve(a.url, reference);
        if (!target || target->rfind(origin, 0) != 0) continue;  // another site or no web address
        // A return target is a path on this server, or the page cannot lead back.
        for (auto at = target->find("back="); at != std::string::npos; at = target->find("back=", at + 5)) {
          if ((at == 0 || (*target)[at - 1] == '?' || (*target)[at - 1] == '&') &&
              target->compare(at + 5, 3, "%2F") != 0 && target->compare(at + 5, 1, "/") != 0)
            broken[*target] = "Rückweg ist keine Seite (verlinkt auf " + a.url + ")";
        }
        if (seen.insert(visit_key(*target)).second) queue.emplace_back(*target, a.url);
      }
    }
  };
  walk(origin);
  // The order pages once more with offers and invoices made outside the
  // program, where they offer the actions that note them instead.
  {
    sql::Connection db(data_dir / "database.db");
    for (const char* key : {"offer_mode", "invoice_mode"})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, 'extern')", {key});
    db.commit();
  }
  walk(server.url("/auftraege/"));
  // A data folder whose terms of use are not accepted yet asks for them first.
  {
    sql::Connection db(data_dir / "database.db");
    db.execute("DELETE FROM settings WHERE key = ?", {std::string(app::terms::ACCEPTED_VERSION_KEY)});
    db.commit();
  }
  walk(origin);

  EXPECT_LT(fetched, LIMIT) << "die Links nehmen kein Ende";
  EXPECT_GE(fetched, 10u) << "kaum Links gefunden";
  EXPECT_TRUE(saw_customer) << "die Kundenseite wurde nicht erreicht";
  EXPECT_TRUE(saw_filament_export);
  EXPECT_EQ(seeded_pages, (std::set<int>{901, 902, 903, 904})) << "nicht jede Auftragsseite wurde erreicht";
  for (const auto& [url, why] : broken) ADD_FAILURE() << url << ": " << why;

  // Every POST rule has its control on a reached page.
  const fs::path rules_dir = e2e::temp_dir("norvelka-e2e-regeln");
  {
    auto application =
        app::create_app(app::config::make_config(test_common::source_dir(), rules_dir.string(), std::string(64, 'a')));
    const web::Map& map = application->url_map();
    std::set<std::string> reached;
    // Quoted addresses of scripts include pages they only load or lead to;
    // only those that match a POST rule count.
    for (const auto& [path, page] : posted) {
      try {
        reached.insert(map.match(path, "POST").rule->endpoint());
      } catch (const std::exception&) {
      }
    }
    const auto& exceptions = unreached_post_rules();
    for (const web::Rule& rule : map.rules()) {
      if (!rule.methods().count("POST") || exceptions.count(rule.endpoint())) continue;
      EXPECT_TRUE(reached.count(rule.endpoint()))
          << rule.endpoint() << " (" << rule.rule() << "): keine erreichte Seite sendet dorthin";
    }
    for (const auto& [endpoint, why] : exceptions) {
      EXPECT_TRUE(map.has_endpoint(endpoint)) << endpoint << " steht in den Ausnahmen, ist aber keine Aktion";
      EXPECT_FALSE(reached.count(endpoint)) << endpoint << " steht in den Ausnahmen, wird aber erreicht";
    }
  }
  std::error_code ec;
  fs::remove_all(rules_dir, ec);
}

}  // namespace
