// The delivery panel of the order page through the test client: the road
// of one digital order from unpaid to delivered by hand, the consent form's
// refusals, download and delete inside the delivery folder only, and the
// panel's data.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/digital.h"
#include "app/order_pages/digital_panel.h"
#include "fixture.h"
#include "support/local_time.h"

namespace {

namespace d = app::digital;
namespace fs = std::filesystem;

class Panel : public digital_test::DigitalFixture {
 protected:
  Panel() : DigitalFixture("norvelka-panel") {}
  void SetUp() override {
    DigitalFixture::SetUp();
    set({{"invoice_mode", "extern"}});
  }
  static std::string url(std::int64_t order, const std::string& action) {
    return "/auftraege/" + support::int_str(order) + "/" + action;
  }
  // Checks that the action redirects to the order page, then returns the newest flash. The newest
  // flash may stem from an earlier request, so an action that flashes nothing would hand back the
  // old message. The checks are EXPECTs, so a wrong status is reported and the test goes on.
  std::pair<std::string, std::string> post_flash(std::int64_t order, const std::string& action,
                                                 web::MultiDict form = {}) {
    const web::Response r = post(url(order, action), std::move(form));
    EXPECT_EQ(r.status, 302) << action;
    EXPECT_EQ(r.location().value_or(""), "/auftraege/" + support::int_str(order)) << action;
    return flashed();
  }
  web::Response get(const std::string& path) {
    web::TestRequest r;
    r.path = path;
    return client->open(r);
  }
  // Sends all four fields even when time and note are left out, the way a browser submits empty
  // inputs.
  static web::MultiDict consent(const std::string& source, const std::string& date, const std::string& time = "",
                                const std::string& note = "") {
    web::MultiDict form;
    form.add("source", source);
    form.add("date", date);
    form.add("time", time);
    form.add("note", note);
    return form;
  }
};

using Flash = std::pair<std::string, std::string>;

// One order goes through the whole chain, and each step relies on the state left by the one
// before. The refusals also pin the order of the checks: payment, consent, files present, size,
// mail setup.
TEST_F(Panel, FromUnpaidToDeliveredByHand) {
  const std::int64_t order = add_order(7);
  // The local date, since the form takes local dates and refuses future ones.
  const std::string today = support::format_local_now("%Y-%m-%d");

  // Consent and files are missing as well, yet the missing payment is what gets reported.
  EXPECT_EQ(post_flash(order, "liefern"),
            Flash("error", "Dateien wurden nicht gesendet: Es liegt noch keine Zahlung vor."));
  // The timestamp alone makes the order count as paid; no payments row is added.
  update(order, "stripe_paid_at = '2026-03-01 10:00:00'");
  EXPECT_EQ(post_flash(order, "liefern"),
            Flash("error", "Dateien wurden nicht gesendet: Die Zustimmung des Kunden zur sofortigen Lieferung fehlt."));

  EXPECT_EQ(post_flash(order, "zustimmung", consent("email", today)),
            Flash("success", "Die Zustimmung wurde eingetragen."));
  // Without a time the plain date is stored, with no conversion to UTC. The empty note becomes
  // NULL, not an empty string.
  sql::Row o = order_row(order);
  EXPECT_EQ(o["digital_consent_at"].as_text(), today);
  EXPECT_EQ(o["digital_consent_source"].as_text(), "email");
  EXPECT_NE(o["digital_consent_text"].as_text().find("dass der Verkäufer vor Ablauf"), std::string::npos);
  EXPECT_TRUE(o["digital_consent_note"].is_null());
  EXPECT_EQ(events(order), std::vector<std::string>{R"(digital_consent {"source": "email"})"});
  // A second consent must not overwrite the first: the source stays "email" and no further event
  // is written.
  EXPECT_EQ(post_flash(order, "zustimmung", consent("nachricht", today)),
            Flash("error", "Die Zustimmung ist bereits eingetragen."));
  EXPECT_EQ(order_row(order)["digital_consent_source"].as_text(), "email");
  EXPECT_EQ(events(order).size(), 1u);
  EXPECT_EQ(post_flash(order, "liefern"),
            Flash("error", "Dateien wurden nicht gesendet: Es sind noch keine Dateien für den Kunden hinterlegt."));

  web::TestRequest upload;
  upload.method = "POST";
  upload.path = url(order, "lieferung/hochladen");
  // The stored name is reduced to plain characters: "ü" becomes "u" and the space becomes an
  // underscore.
  upload.files.push_back({"files", "Würfel Teil.stl", "solid"});
  EXPECT_EQ(client->open(upload).status, 302);
  EXPECT_EQ(flashed(), Flash("success", "1 Datei(en) hinzugefügt."));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "kunden" / "K-0001" / "Auftrag-A-0007" / "Lieferung" / "Wurfel_Teil.stl"));
  // The same request without a file still redirects, but flashes an error.
  upload.files.clear();
  EXPECT_EQ(client->open(upload).status, 302);
  EXPECT_EQ(flashed(), Flash("error", "Keine Datei ausgewählt."));

  // The limit applies to the sum of all files, so the 5 bytes of the uploaded part would push the
  // next file over it.
  fs::remove(delivery_folder(7) / "Wurfel_Teil.stl");
  // Exactly at the limit the size check passes, so the refusal comes from the next check, the
  // missing mail setup.
  write_file(delivery_folder(7) / "gross.bin", d::MAX_ATTACHMENT_BYTES);
  EXPECT_EQ(post_flash(order, "liefern"),
            Flash("error",
                  "Dateien wurden nicht gesendet: Der E-Mail-Versand ist nicht eingerichtet (Einstellungen → "
                  "Firma & E-Mail)."));
  // One byte more and the message changes to the size, although mail is still not set up: size is
  // checked first.
  write_file(delivery_folder(7) / "gross.bin", d::MAX_ATTACHMENT_BYTES + 1);
  EXPECT_EQ(post_flash(order, "liefern"),
            Flash("error",
                  "Dateien wurden nicht gesendet: Die Dateien sind zusammen größer als 18 MB und passen nicht "
                  "in eine E-Mail – bitte selbst senden (z. B. per Cloud-Link) und dann als geliefert "
                  "markieren."));

  // Marking by hand needs neither mail setup nor a small enough file, and it also completes the
  // order.
  EXPECT_EQ(post_flash(order, "als-geliefert"),
            Flash("success", "Die Lieferung wurde vermerkt, der Auftrag ist abgeschlossen."));
  o = order_row(order);
  EXPECT_EQ(o["status"].as_text(), "fertig");
  EXPECT_TRUE(o["digital_delivered_at"].is_text());
  EXPECT_EQ(o["digital_delivery_email"].as_text(), "anna@example.org");
  // The customer's address is recorded, but the file list stays empty although gross.bin lies in
  // the folder. The delivery event comes before the completion event.
  const std::vector<std::string> expected = {
      R"(digital_consent {"source": "email"})",
      R"(digital_delivered {"email": "anna@example.org", "files": [], "manual": true})", "completed in_arbeit>fertig"};
  EXPECT_EQ(events(order), expected);
  // gross.bin is still over the limit, so this message shows that an earlier delivery is reported
  // ahead of the size.
  EXPECT_EQ(post_flash(order, "liefern"),
            Flash("error", "Dateien wurden nicht gesendet: Die Dateien wurden bereits geliefert."));
  EXPECT_EQ(post_flash(order, "als-geliefert"), Flash("error", "Die Dateien wurden bereits geliefert."));

  // After the delivery uploads are refused, deleting still works.
  upload.files.push_back({"files", "spaet.txt", "x"});
  client->open(upload);
  EXPECT_EQ(flashed(), Flash("error", "Die Dateien wurden bereits geliefert."));
  // The refused upload must not leave a file behind, so the disk is checked besides the message.
  EXPECT_FALSE(fs::exists(delivery_folder(7) / "spaet.txt"));
  post(url(order, "lieferung/gross.bin/loeschen"));
  EXPECT_EQ(flashed(), Flash("success", "Datei „gross.bin“ wurde entfernt."));

  // The order page shows the panel.
  const web::Response page = get("/auftraege/" + support::int_str(order));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.data().find("Digitale Lieferung"), std::string::npos);
}

// The panel's routes answer 404 for an order of another type just as for an order id that does not
// exist.
TEST_F(Panel, EveryRouteIsNotFoundForOtherOrders) {
  const std::int64_t standard = add_order(1, "standard");
  const std::int64_t individual = add_order(2, "individual");
  // The 999 is spelled as std::int64_t because a braced list in a range-for needs a single element
  // type.
  for (const std::int64_t order : {standard, individual, std::int64_t{999}}) {
    for (const char* action :
         {"lieferung/hochladen", "lieferung/a.txt/loeschen", "zustimmung", "liefern", "als-geliefert"})
      EXPECT_EQ(post(url(order, action)).status, 404) << order << action;
    EXPECT_EQ(get(url(order, "lieferung/a.txt")).status, 404) << order;
  }
  // Calling the panel function directly happens outside a request, so a context is opened before
  // get_db() and stays alive to the end of the test.
  web::AppContext context(*application);
  sql::Connection& c = app::db::get_db();
  const jinja::Dict panel = app::order_pages::_digital_context(c, order_row(standard), customer_row(anna));
  // A non-digital order gets a single entry instead of the full set of panel values.
  EXPECT_EQ(panel.size(), 1u);
}

// The zone is fixed to Berlin so that the expected UTC time does not depend on the machine running
// the test.
TEST_F(Panel, ConsentFormRefusesAndConverts) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Later on, old
  // serves just to tell whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Date and time come from the same moment: an hour after 23:30 is already the next day, so
  // today's date with that hour would lie in the past.
  const auto in_an_hour = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string later_date = support::format_local(in_an_hour, "%Y-%m-%d");
  const std::string later_time = support::format_local(in_an_hour, "%H:%M");
  const std::string tomorrow =
      support::format_local(std::chrono::system_clock::now() + std::chrono::hours(24), "%Y-%m-%d");
  const std::string valid = "Bitte ein gültiges Datum angeben.";
  const std::string future = "Das Datum der Zustimmung liegt in der Zukunft.";
  const std::string how = "Bitte angeben, wie der Kunde zugestimmt hat.";
  struct Case {
    web::MultiDict form;
    std::string message;
  };
  // The first three rows have a well-formed date and a source the form does not accept, among them
  // "stripe". The next four have an unusable date or time, such as 30 February or 24:00. The last
  // two lie ahead, once by date alone and once by the time of day.
  const std::vector<Case> cases = {
      {consent("stripe", "2026-01-15"), how},
      {consent("", "2026-01-15"), how},
      {consent("fax", "2026-01-15"), how},
      {consent("email", ""), valid},
      {consent("email", "15.01.2026"), valid},
      {consent("email", "2026-02-30"), valid},
      {consent("email", "2026-01-15", "24:00"), valid},
      {consent("email", tomorrow), future},
      {consent("email", later_date, later_time), future},
  };
  int number = 1;
  // Each case gets a new order, so no refusal can be caused by a consent entered earlier. A
  // refusal must leave both the column and the event log untouched.
  for (const Case& c : cases) {
    const std::int64_t order = add_order(number++);
    EXPECT_EQ(post_flash(order, "zustimmung", c.form), Flash("error", c.message)) << c.message;
    EXPECT_TRUE(order_row(order)["digital_consent_at"].is_null());
    EXPECT_TRUE(events(order).empty());
  }
  // A time is stored as the same moment in UTC; the note is trimmed.
  const std::int64_t order = add_order(number++);
  // Month, day and hour without leading zeros are accepted and stored padded.
  EXPECT_EQ(post_flash(order, "zustimmung", consent("schriftlich", "2026-1-5", "9:30", "  Brief  ")),
            Flash("success", "Die Zustimmung wurde eingetragen."));
  const sql::Row o = order_row(order);
  // Berlin is one hour ahead of UTC in January, so 9:30 becomes 08:30.
  EXPECT_EQ(o["digital_consent_at"].as_text(), "2026-01-05 08:30:00");
  EXPECT_EQ(o["digital_consent_note"].as_text(), "Brief");
  // An unset TZ is restored by unsetting it, since an empty value would select UTC instead of the
  // system's zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Panel, DownloadAndDeleteStayInsideTheDeliveryFolder) {
  const std::int64_t order = add_order(7);
  write_file(delivery_folder(7) / "plan.pdf", 10);
  write_file(delivery_folder(7) / "unter" / "teil.txt", 5);
  write_file(delivery_folder(7) / "sub_a_b.txt", 5);
  write_file(delivery_folder(7).parent_path() / "geheim.txt", 5);  // the order folder, outside
  // The link's own path lies inside the folder, so comparing names is not enough to refuse it; its
  // target has to be resolved.
  fs::create_symlink(delivery_folder(7).parent_path() / "geheim.txt", delivery_folder(7) / "link.txt");

  const web::Response shown = get(url(order, "lieferung/plan.pdf"));
  EXPECT_EQ(shown.status, 200);
  // A missing header counts as inline here, while the check for the attachment below falls back to
  // an empty string and so demands the header.
  EXPECT_EQ(shown.headers.get("Content-Disposition").value_or("inline").rfind("inline", 0), 0u);
  const web::Response attached = get(url(order, "lieferung/plan.pdf?download=1"));
  EXPECT_EQ(attached.status, 200);
  EXPECT_EQ(attached.headers.get("Content-Disposition").value_or("").rfind("attachment", 0), 0u);
  EXPECT_EQ(get(url(order, "lieferung/unter/teil.txt")).status, 200);
  // In order: a missing file, a parent step written plainly and one percent-encoded, a link to a
  // file outside, and a folder instead of a file.
  for (const char* name : {"lieferung/fehlt.txt", "lieferung/../geheim.txt", "lieferung/%2E%2E/geheim.txt",
                           "lieferung/link.txt", "lieferung/unter"})
    EXPECT_EQ(get(url(order, name)).status, 404) << name;

  // Delete acts on the safe name: "sub/a b.txt" is "sub_a_b.txt" in the folder.
  web::TestRequest del;
  del.method = "POST";
  del.path = url(order, "lieferung/sub/a%20b.txt/loeschen");
  // With this header the route answers 204 and an empty body instead of a redirect; the message is
  // still stored for later display.
  del.headers.set("X-Requested-With", "fetch");
  const web::Response r = client->open(del);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.data().empty());
  EXPECT_EQ(flashed(), Flash("success", "Datei „sub_a_b.txt“ wurde entfernt."));
  EXPECT_FALSE(fs::exists(delivery_folder(7) / "sub_a_b.txt"));
  // Deleting works on a flat name, and the file in the subfolder must survive it.
  EXPECT_TRUE(fs::exists(delivery_folder(7) / "unter" / "teil.txt"));

  // A name leading out reduces to a name inside the folder, which is missing:
  // nothing happens, nothing is flashed.
  const auto before = db->query_one("SELECT COUNT(*) FROM notifications")->values()[0].as_int();
  // %2F is an encoded slash, so the name reads "../geheim.txt". The back parameter sets the
  // redirect target.
  const web::Response out = post(url(order, "lieferung/..%2Fgeheim.txt/loeschen?back=/auftraege/"));
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.location().value_or(""), "/auftraege/");
  EXPECT_TRUE(fs::exists(delivery_folder(7).parent_path() / "geheim.txt"));
  EXPECT_EQ(db->query_one("SELECT COUNT(*) FROM notifications")->values()[0].as_int(), before);
}

// The cases build on each other: each change is applied to the same order and data left by the
// previous ones, so their sequence matters.
TEST_F(Panel, PanelData) {
  const std::int64_t order = add_order(7);
  update(order, "stripe_payment_link_url = 'https://buy.stripe.com/x'");
  struct Case {
    const char* name;
    std::function<void()> change;
    // Expected panel flags after the change. self_send turns true when there are files that cannot
    // be mailed: no mail setup, no customer address, or too much data. With no files it stays
    // false, even without mail setup.
    bool too_big;
    bool self_send;
    bool message;
  };
  const std::vector<Case> cases = {
      {"no files, mail not set up", [] {}, false, false, true},
      {"files at the limit, mail not set up",
       [this] { write_file(delivery_folder(7) / "a.bin", d::MAX_ATTACHMENT_BYTES); }, false, true, true},
      {"mail set up",
       [this] {
         set({{"confirmation_sender_email", "s@example.org"}, {"confirmation_sender_app_password", "p"}});
       },
       false, false, true},
      {"no address anywhere",
       [this] {
         // The sender is set up by now, so the missing customer address alone brings self_send
         // back.
         db->execute("UPDATE customers SET email = '' WHERE id = ?", {anna});
         db->commit();
       },
       false, true, true},
      {"one byte over", [this] { write_file(delivery_folder(7) / "b.bin", 1); }, true, true, true},
      {"offer sent", [this, order] { update(order, "offer_sent_at = '2026-03-01'"); }, true, true, false},
      {"paid", [this, order] { update(order, "offer_sent_at = NULL, stripe_paid_at = '2026-03-01'"); }, true, true,
       false},
  };
  for (const Case& c : cases) {
    c.change();
    // Opened anew for each case, after the change, so that the panel is computed from the
    // committed state.
    web::AppContext context(*application);
    sql::Connection& conn = app::db::get_db();
    const jinja::Dict panel = app::order_pages::_digital_context(conn, order_row(order), customer_row(anna));
    EXPECT_EQ(panel.find(std::string_view("digital_too_big"))->truthy(), c.too_big) << c.name;
    EXPECT_EQ(panel.find(std::string_view("digital_self_send"))->truthy(), c.self_send) << c.name;
    EXPECT_EQ(panel.find(std::string_view("payment_message"))->truthy(), c.message) << c.name;
    // The order has no consent throughout, yet a problem is shown just in the paid case; before
    // payment the panel names none.
    EXPECT_EQ(panel.find(std::string_view("digital_problem"))->truthy(),
              panel.find(std::string_view("digital_paid"))->truthy())
        << c.name;
  }
  // The page shows the files with their links, the consent form and the actions.
  const std::int64_t article = add_article("digital", R"(["anleitung.pdf"])");
  write_file(article_folder(article) / "anleitung.pdf", 3);
  add_item(order, article);
  const web::Response page = get("/auftraege/" + support::int_str(order));
  // ASSERT ends the test here, as searching an error page would just add a failure for each part.
  ASSERT_EQ(page.status, 200);
  const std::string html = page.data();
  for (const std::string& part :
       {"/auftraege/" + support::int_str(order) + "/lieferung/a.bin?download=1",
        "/artikel/" + support::int_str(article) + "/dateien/anleitung.pdf", std::string("zu groß für eine E-Mail"),
        std::string("name=\"source\""), std::string("Zustimmung eintragen"), std::string("Als geliefert markieren")})
    EXPECT_NE(html.find(part), std::string::npos) << part;
}

}  // namespace
