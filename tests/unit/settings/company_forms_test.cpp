// The form posts of the company and document settings through the test
// client: company data, tax number, logo, payment provider key, document
// modes and design, expense categories and shipping options.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/db/settings.h"
#include "app/network.h"
#include "settings_post.h"

namespace {

using namespace settings_test;
namespace fs = std::filesystem;

class CompanyForms : public SettingsPost {
 protected:
  CompanyForms() : SettingsPost("norvelka-company-forms") {}
};

// Tests change fields by position, so the order matters: index 2 is the street, 3 the postcode and
// 5 the e-mail address. The blanks around the company name let the tests see that it is trimmed.
// Phone and tax number are left out on purpose, since both are optional.
const Form COMPLETE = {{"company_name", " Druckwerk Köln "},
                       {"company_owner_name", "Anna Muster"},
                       {"company_street", "Hauptstr. 1"},
                       {"company_zip_code", "50667"},
                       {"company_city", "Köln"},
                       {"company_email", "anna@example.org"}};

TEST_F(CompanyForms, CompanyFormNamesEveryMissingFieldAndKeepsTheDraftOnce) {
  Form typed = COMPLETE;
  typed[2].second = "  ";
  typed[3].second = "";
  web::Response answer;
  // A snapshot of every setting shows that a refused post writes nothing at all, not even the
  // fields that were filled in correctly.
  const auto before = all_settings();
  EXPECT_EQ(post("/einstellungen/firma", typed, &answer), (Flashes{{"error", "Bitte noch ausfüllen: Straße, PLZ."}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma#section-firma");
  EXPECT_EQ(all_settings(), before);
  // Showing the page uses up the draft, so this first request and the second one below must give
  // different results. The draft holds the trimmed company name.
  const std::string first = client->get("/einstellungen/").data();
  EXPECT_NE(first.find("value=\"Druckwerk Köln\""), std::string::npos);
  const std::string second = client->get("/einstellungen/").data();
  EXPECT_EQ(second.find("Druckwerk Köln"), std::string::npos) << "the draft is shown once";

  // A field absent from the post counts as missing just like a blank one. The message lists all
  // six required fields in the order of the form, and the phone number is not asked for.
  EXPECT_EQ(post("/einstellungen/firma", {{"company_name", " "}, {"company_phone", "0221"}}),
            (Flashes{{"error", "Bitte noch ausfüllen: Firmenname, Name des Inhabers, Straße, PLZ, Ort, E-Mail."}}));
}

// The postcode and the address are checked by their form, as customers' are;
// a refusal stores nothing and the form shows what was typed.
TEST_F(CompanyForms, PostcodeAndAddressAreCheckedByTheirForm) {
  const std::string zip = "Die PLZ hat fünf Ziffern, z. B. 50823 – bitte prüfen.";
  const std::string mail = "Die E-Mail-Adresse sieht nicht gültig aus.";
  // Both checks run even if the first one fails, so a bad postcode with a bad address gives two
  // messages, postcode first. Surrounding blanks are removed before checking. The accepted case
  // has to stay last, because the two expectations after the loop read what it stored.
  const struct {
    const char* zip;
    const char* email;
    Flashes flashes;
  } cases[] = {
      {"5082", "anna@example.org", {{"error", zip}}},
      {"508231", "anna@example.org", {{"error", zip}}},
      {"5082a", "anna@example.org", {{"error", zip}}},
      {"D-50823", "anna@example.org", {{"error", zip}}},
      {"50667", "shop@druckwerk-test", {{"error", mail}}},
      {"50667", "shop druckwerk@test.de", {{"error", mail}}},
      {"50667", "druckwerk.test.de", {{"error", mail}}},
      {"5082", "shop@druckwerk-test", {{"error", zip}, {"error", mail}}},
      {" 50823 ", " shop@druckwerk-test.de ", {{"success", "Firmendaten wurden gespeichert."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zip) + " " + c.email);
    Form typed = COMPLETE;
    typed[3].second = c.zip;
    typed[5].second = c.email;
    const auto before = all_settings();
    EXPECT_EQ(post("/einstellungen/firma", typed), c.flashes);
    // Loading the page proves that the typed address is still there, and it also uses up the draft
    // before the next case.
    if (c.flashes.front().first == "error") {
      EXPECT_EQ(all_settings(), before);
      const std::string page = client->get("/einstellungen/").data();
      EXPECT_NE(page.find("value=\"" + std::string(c.email) + "\""), std::string::npos) << "the form keeps it";
    }
  }
  EXPECT_EQ(setting("company_zip_code"), "50823");
  EXPECT_EQ(setting("company_email"), "shop@druckwerk-test.de");
}

// Phone and tax number are filled beforehand, and COMPLETE contains neither. The post must
// therefore overwrite all eight fields, treating an absent one as empty, and not only those it
// carries.
TEST_F(CompanyForms, CompleteCompanyFormStoresAllEightTrimmed) {
  set({{"company_phone", "0221 123"}, {"company_tax_number", "DE123456789"}});
  web::Response answer;
  EXPECT_EQ(post("/einstellungen/firma", COMPLETE, &answer), (Flashes{{"success", "Firmendaten wurden gespeichert."}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma");
  EXPECT_EQ(setting("company_name"), "Druckwerk Köln");
  EXPECT_EQ(setting("company_email"), "anna@example.org");
  EXPECT_EQ(setting("company_phone"), "") << "an emptied optional field is stored empty";
  EXPECT_EQ(setting("company_tax_number"), "") << "a post without the field stores no tax number";
}

TEST_F(CompanyForms, TaxNumberIsLabelledCheckedAndReturnsToLocalPaths) {
  const std::string forty(40, '1');
  // The label follows the value: "DE 123456789" and "DE1" are announced as USt-IdNr., while
  // "DE/123" with its slash is a Steuernummer. Up to 40 characters are accepted. The cases build
  // on each other: the two refused ones expect the 40 digits that the case before them stored.
  // `next` is followed only as a path on this site, even after a refusal; "auftraege",
  // "//example.org/" and a path with a backslash or tab all lead back to the company section.
  struct Case {
    std::string value, next;
    Flash flash;
    std::string stored, location;
  } cases[] = {
      {"DE 123456789",
       "",
       {"success", "USt-IdNr. gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "DE 123456789",
       "/einstellungen/?tab=firma#section-firma"},
      {" 12/345/67890 ",
       "/auftraege/7",
       {"success", "Steuernummer gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "12/345/67890",
       "/auftraege/7"},
      {"DE/123",
       "",
       {"success", "Steuernummer gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "DE/123",
       "/einstellungen/?tab=firma#section-firma"},
      {forty,
       "",
       {"success", "Steuernummer gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       forty,
       "/einstellungen/?tab=firma#section-firma"},
      {forty + "1", "/rechnungen/", {"error", "Die Steuernummer ist zu lang – bitte prüfen."}, forty, "/rechnungen/"},
      {"  ",
       "",
       {"error", "Bitte die Steuernummer oder USt-IdNr. eintragen."},
       forty,
       "/einstellungen/?tab=firma#section-firma"},
      {"DE1",
       "auftraege",
       {"success", "USt-IdNr. gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "DE1",
       "/einstellungen/?tab=firma#section-firma"},
      {"DE2",
       "//example.org/",
       {"success", "USt-IdNr. gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "DE2",
       "/einstellungen/?tab=firma#section-firma"},
      {"DE3",
       "/a\\b",
       {"success", "USt-IdNr. gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "DE3",
       "/einstellungen/?tab=firma#section-firma"},
      // A browser drops the tab and reads "//host": another site.
      {"DE4",
       "/\t/example.org",
       {"success", "USt-IdNr. gespeichert – sie steht ab jetzt auf deinen Rechnungen."},
       "DE4",
       "/einstellungen/?tab=firma#section-firma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " next=" + c.next);
    Form form{{"company_tax_number", c.value}};
    // An empty `next` means the field is not sent at all, which is the normal post from the
    // settings page.
    if (!c.next.empty()) form.emplace_back("next", c.next);
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/steuernummer", form, &answer), (Flashes{c.flash}));
    EXPECT_EQ(answer.location(), c.location);
    EXPECT_EQ(setting("company_tax_number"), c.stored);
  }
}

// Both images are read while the program initialises its globals. PNG has to be defined before
// `image`, which uses it as the default content.
const std::string PNG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.png");
const std::string JPEG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.jpg");

// The declared type is image/png for every upload, also for JPEG, HTML or SVG content. Differences
// between the cases can therefore come only from the file name and the bytes.
web::TestFile image(const std::string& name, const std::string& content = PNG) {
  return web::TestFile{"logo", name, content, "image/png"};
}

// One PNG chunk: length, type, data and the CRC-32 of type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  // PNG stores its numbers with the highest byte first, whatever the byte order of the machine, so
  // the bytes are taken out by shifting.
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A bitwise CRC-32: the register starts with all bits set and is inverted at the end. The term
  // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the polynomial
  // is applied only in the first case, without a branch.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : type + data) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The length counts the data alone, but the checksum covers type and data. A chunk without data,
  // such as IEND, has length 0 and still carries a checksum.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(~crc);
}

// The head of a PNG of 30000 × 30000 pixels: small on disk, far above what
// documents decode.
std::string huge_png() {
  // 0x75 is 117 and 0x30 is 48, and 117 * 256 + 48 = 30000. The braces keep the two leading zero
  // bytes, which a plain string literal without a length would lose.
  const std::string size{0, 0, 0x75, 0x30};  // 30000
  // Width and height take 8 bytes and the list after them 5, which makes the 13 bytes an IHDR
  // chunk must have. The IDAT literal contains zero bytes, so its length of 8 is passed
  // explicitly; otherwise the string would end at the first of them.
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", size + size + std::string{8, 2, 0, 0, 0}) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND", "");
}

TEST_F(CompanyForms, LogoIsStoredUnderOneLowerCaseNameAndServed) {
  EXPECT_EQ(client->get("/einstellungen/logo/anzeigen").status, 404);
  EXPECT_EQ(post("/einstellungen/logo/loeschen", {}), Flashes{}) << "nothing to remove, nothing to say";

  web::Response answer;
  // The file on disk is always named "logo" plus the extension in lower case, so "Mein Logo.PNG"
  // becomes logo.png. The name as uploaded is kept apart in the settings.
  EXPECT_EQ(post("/einstellungen/logo", {}, &answer, {image("Mein Logo.PNG")}),
            (Flashes{{"success", "Logo wurde hochgeladen."}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma");
  EXPECT_TRUE(fs::exists(data_dir / "logo.png"));
  EXPECT_EQ(setting("logo_upload_filename"), "Mein Logo.PNG");
  const web::Response shown = client->get("/einstellungen/logo/anzeigen");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.mimetype(), "image/png");

  // The extension is checked before anything is replaced, so the logo stored above survives each
  // refusal. A file part with an empty name is what a browser sends when nothing was chosen, and
  // it is answered like a post without a file.
  struct Refusal {
    std::vector<web::TestFile> files;
    std::string message;
  } refusals[] = {
      {{image("bild.gif")}, "Logo muss eine PNG- oder JPG-Datei sein."},
      {{image("logo.svg")}, "Logo muss eine PNG- oder JPG-Datei sein."},
      {{image("")}, "Bitte eine Bilddatei auswählen."},
      {{}, "Bitte eine Bilddatei auswählen."},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(post("/einstellungen/logo", {}, nullptr, r.files), (Flashes{{"error", r.message}}));
    EXPECT_TRUE(fs::exists(data_dir / "logo.png"));
    EXPECT_EQ(setting("logo_upload_filename"), "Mein Logo.PNG");
  }

  // Only the last part of a Windows path is kept as the name. The new extension gives a new file
  // name, so the old logo.png has to be removed or two logos would lie side by side. "JPEG" stays
  // jpeg and is not changed to jpg.
  post("/einstellungen/logo", {}, nullptr, {image("C:\\Users\\anna\\Firmen Logo.JPEG", JPEG)});
  EXPECT_FALSE(fs::exists(data_dir / "logo.png"));
  EXPECT_TRUE(fs::exists(data_dir / "logo.jpeg"));
  EXPECT_EQ(setting("logo_upload_filename"), "Firmen Logo.JPEG");

  EXPECT_EQ(post("/einstellungen/logo/loeschen", {}), (Flashes{{"success", "Logo wurde entfernt."}}));
  EXPECT_FALSE(fs::exists(data_dir / "logo.jpeg"));
  EXPECT_EQ(setting("logo_upload_filename"), "");
}

// Every document prints the logo: a file that is no image of the kind its
// name says is refused at upload, and nothing of the stored logo changes.
TEST_F(CompanyForms, LogoThatIsNoImageOfItsKindIsRefused) {
  // A valid logo is in place first, so that each refusal below has something it could wrongly
  // replace.
  post("/einstellungen/logo", {}, nullptr, {image("Mein Logo.png")});
  const std::string takes = " Das Logo muss eine PNG- oder JPG-Datei sein.";
  // There are two stages with different messages. Content that does not match the extension "ist
  // dem Inhalt nach keine" file of that kind; content that starts like a PNG but holds no picture
  // "lässt sich nicht als Bild lesen". The message names the file without its directory and says
  // JPG for .jpeg too.
  struct Refusal {
    const char* what;
    web::TestFile file;
    std::string message;
  } refusals[] = {
      {"HTML named .jpg", image("l.jpg", "<!doctype html><p>kein Bild</p>"),
       "\u201el.jpg\u201c ist dem Inhalt nach keine JPG-Datei." + takes},
      {"a JPEG named .png", image("C:\\Bilder\\foto.png", JPEG),
       "\u201efoto.png\u201c ist dem Inhalt nach keine PNG-Datei." + takes},
      {"an SVG named .png",
       image("vektor.png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\"/>"),
       "\u201evektor.png\u201c ist dem Inhalt nach keine PNG-Datei." + takes},
      {"a PNG head without a picture", image("kaputt.png", "\x89PNG\r\n\x1a\nbild"),
       "\u201ekaputt.png\u201c l\u00e4sst sich nicht als Bild lesen." + takes},
      {"an empty file", image("leer.jpeg", ""), "\u201eleer.jpeg\u201c ist dem Inhalt nach keine JPG-Datei." + takes},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(post("/einstellungen/logo", {}, nullptr, {r.file}), (Flashes{{"error", r.message}}));
    EXPECT_EQ(test_common::read_file(data_dir / "logo.png"), PNG);
    // A refused .jpg must not leave a file of its own beside the stored PNG.
    EXPECT_FALSE(fs::exists(data_dir / "logo.jpg"));
    EXPECT_EQ(setting("logo_upload_filename"), "Mein Logo.png");
  }
  // The settings page the post leads back to says it.
  web::Response answer;
  post("/einstellungen/logo", {}, &answer, {refusals[0].file});
  EXPECT_NE(client->get(answer.location().value_or("")).data().find("ist dem Inhalt nach keine JPG-Datei."),
            std::string::npos);

  // An image too large for documents is taken as before: they leave it out.
  EXPECT_EQ(post("/einstellungen/logo", {}, nullptr, {image("riesig.png", huge_png())}),
            (Flashes{{"success", "Logo wurde hochgeladen."}}));
  // The bytes are stored as they were sent, neither scaled down nor encoded anew.
  EXPECT_EQ(test_common::read_file(data_dir / "logo.png"), huge_png());
  EXPECT_EQ(post("/einstellungen/logo", {}, nullptr, {image("foto.jpg", JPEG)}),
            (Flashes{{"success", "Logo wurde hochgeladen."}}));
  EXPECT_TRUE(fs::exists(data_dir / "logo.jpg"));
}

TEST_F(CompanyForms, StripeKeyIsCheckedStoredAndShownOnlyMasked) {
  const std::string refusal =
      "Das sieht nicht nach einem gültigen Stripe Secret Key aus (beginnt mit sk_test_ oder sk_live_).";
  // The prefix is compared with its exact case, so "SK_TEST_" is refused just like the publishable
  // "pk_live_" key, and neither post may change a setting.
  const auto before = all_settings();
  web::Response answer;
  EXPECT_EQ(post("/einstellungen/stripe", {{"stripe_secret_key", "SK_TEST_abcdefghijklmnopqrstuvwx"}}, &answer),
            (Flashes{{"error", refusal}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-zahlungsarten");
  EXPECT_EQ(post("/einstellungen/stripe", {{"stripe_secret_key", "pk_live_abc"}}), (Flashes{{"error", refusal}}));
  EXPECT_EQ(all_settings(), before);

  const std::string key = "sk_test_" + std::string("abcdefghijklmnopqrstuvwx");
  // The blank and the line break around the key are removed before it is checked and stored, as
  // happens easily when a key is pasted.
  EXPECT_EQ(post("/einstellungen/stripe", {{"stripe_secret_key", " " + key + "\n"}}),
            (Flashes{{"success", "Stripe-Einstellungen wurden gespeichert."}}));
  EXPECT_EQ(setting("stripe_secret_key"), key);
  // Storing a key also makes sure that the fee category exists. No list was stored yet, so the
  // defaults are written out with the category at the end; the typed accessor moves it to the
  // front only when reading.
  EXPECT_EQ(setting("expense_categories"), "Material\nStrom\nWerkzeug\nSoftware/Sonstiges\nStripe-Gebühren");
  const std::string page = client->get("/einstellungen/?tab=zahlungen").data();
  EXPECT_EQ(page.find(key), std::string::npos);
  // The mask shows the prefix and the last four characters, here "uvwx", which is enough to tell
  // two keys apart.
  EXPECT_NE(page.find("sk_test_…uvwx"), std::string::npos);

  // Blank keeps the key; a listed fee category stays where it is.
  set({{"expense_categories", "Stripe-Gebühren\nMaterial"}, {"stripe_offered", "0"}});
  EXPECT_EQ(post("/einstellungen/stripe", {{"stripe_secret_key", "  "}}),
            (Flashes{{"success", "Stripe-Einstellungen wurden gespeichert."}}));
  EXPECT_EQ(setting("stripe_secret_key"), key);
  // A second key replaces the first without adding the fee category again or moving it from the
  // front of the list.
  post("/einstellungen/stripe", {{"stripe_secret_key", "sk_live_0123456789"}});
  EXPECT_EQ(setting("expense_categories"), "Stripe-Gebühren\nMaterial");

  // The action wins over a key sent in the same post: "sk_live_neu" is not stored. Clearing
  // touches the key alone, so the offer switch and the categories keep their values.
  EXPECT_EQ(post("/einstellungen/stripe", {{"action", "clear"}, {"stripe_secret_key", "sk_live_neu"}}),
            (Flashes{{"success",
                      "Stripe-API-Key wurde entfernt. Schon verschickte Zahlungslinks werden nicht mehr geprüft."}}));
  EXPECT_EQ(setting("stripe_secret_key"), "");
  EXPECT_EQ(setting("stripe_offered"), "0");
  EXPECT_EQ(setting("expense_categories"), "Stripe-Gebühren\nMaterial");
}

// Whoever sets the provider key decides where card payments go: another
// device of the home network can neither set, replace nor remove it through
// any form that carries it, and neither the settings page nor the wizard's
// payment step shows it a field for the key. Its other payment settings it
// may still change; this PC may do everything.
TEST_F(CompanyForms, OnlyThisPcSetsReplacesOrRemovesTheStripeKey) {
  const std::string key = "sk_test_" + std::string(24, 'a');
  set({{"stripe_secret_key", key}});
  const std::string other_device = "192.168.1.20";
  // The host name is asked for at run time, so the expected message fits whatever machine runs the
  // test.
  const Flashes refused{{"error", "Das geht nur direkt am Server-PC (" + app::network::host_name() + ")."}};
  // A complete post of the payment methods without a key field. Another device may send it as it
  // is, and adding the key field is what gets the whole post refused.
  const Form methods = {{"method_key", "cash"}, {"method_label", "Bar"}, {"method_note", ""},
                        {"method_active", "0"}, {"stripe_row", "1"},     {"stripe_offered", "1"}};
  // This only appends fields and does not look for equal names, unlike the function of the same
  // name further down, which replaces them.
  const auto with = [](Form form, const Form& more) {
    form.insert(form.end(), more.begin(), more.end());
    return form;
  };
  // What counts is that the key field is present, not its value. From this PC a blank key means
  // "keep the stored one", yet from another device the same post is refused.
  struct Case {
    const char* what;
    const char* path;
    Form form;
  } cases[] = {
      {"replaced", "/einstellungen/stripe", {{"stripe_secret_key", "sk_test_ATTACKER"}}},
      {"removed", "/einstellungen/stripe", {{"action", "clear"}}},
      {"posted blank", "/einstellungen/stripe", {{"stripe_secret_key", ""}}},
      {"with the payment methods", "/einstellungen/zahlungsarten",
       with(methods, {{"stripe_secret_key", "sk_live_ATTACKER"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = all_settings();
    EXPECT_EQ(post(c.path, c.form, nullptr, {}, other_device), refused);
    // Comparing every setting also covers the last case, where the payment methods sent along with
    // the key must not be stored either.
    EXPECT_EQ(all_settings(), before);
  }

  // Loads a page as a device with the given address. An empty address stands for this PC, as the
  // local checks below rely on.
  const auto page_for = [&](const std::string& path, const std::string& remote) {
    web::TestRequest r;
    r.path = path;
    r.remote_addr = remote;
    return client->open(r).data();
  };
  for (const char* path : {"/einstellungen/?tab=zahlungen", "/einrichtung/zahlungswege"}) {
    SCOPED_TRACE(path);
    const std::string remote = page_for(path, other_device);
    EXPECT_EQ(remote.find("name=\"stripe_secret_key\""), std::string::npos);
    EXPECT_EQ(remote.find("Stripe-Key entfernen"), std::string::npos);
    EXPECT_NE(remote.find("Den Stripe Secret Key festlegen, ändern oder entfernen geht nur direkt am Server-PC (" +
                          app::network::host_name() + ")."),
              std::string::npos);
    // The other device still sees the masked key and the offer switch; only the field, the removal
    // button and the way to post them are withheld.
    EXPECT_NE(remote.find("Gespeichert: sk_test_…aaaa"), std::string::npos);
    EXPECT_NE(remote.find("name=\"stripe_offered\""), std::string::npos);
    const std::string local = page_for(path, "");
    EXPECT_NE(local.find("name=\"stripe_secret_key\""), std::string::npos);
    EXPECT_NE(local.find("Stripe-Key entfernen"), std::string::npos);
    EXPECT_EQ(local.find("Den Stripe Secret Key festlegen"), std::string::npos);
    // Removing the key stops every card payment: this PC is asked first.
    const std::size_t removal = local.find("class=\"settings-stripe\"");
    // This has to stop the test, because substr with npos as its start would throw.
    ASSERT_NE(removal, std::string::npos);
    // The confirmation is looked for within 200 characters of the class name. Markup added between
    // the two can push it out of that window and fail the test although the question is still
    // there.
    EXPECT_NE(local.substr(removal, 200).find("onsubmit=\"return confirm("), std::string::npos);
  }

  // The offer switch is no key: another device may turn it.
  EXPECT_EQ(post("/einstellungen/zahlungsarten", methods, nullptr, {}, other_device),
            (Flashes{{"success", "Zahlungsarten wurden gespeichert."}}));
  EXPECT_EQ(setting("stripe_offered"), "1");
  EXPECT_EQ(setting("stripe_secret_key"), key);

  // The same combined post that was refused above is accepted from this PC and replaces the key.
  const std::string own = "sk_live_" + std::string(24, 'b');
  EXPECT_EQ(post("/einstellungen/zahlungsarten", with(methods, {{"stripe_secret_key", own}})),
            (Flashes{{"success", "Zahlungsarten wurden gespeichert."}}));
  EXPECT_EQ(setting("stripe_secret_key"), own);
  post("/einstellungen/stripe", {{"action", "clear"}});
  EXPECT_EQ(setting("stripe_secret_key"), "");
}

TEST_F(CompanyForms, DocumentModesStoreOnlyTheTwoKnownWords) {
  // Only the exact word "extern" is stored as such. A missing field, other letter case or a
  // leading blank all give "norvelka", so the last case also turns the invoice mode back from the
  // "extern" of the case before it.
  struct Case {
    Form form;
    std::string offer, invoice;
  } cases[] = {
      {{{"offer_mode", "extern"}}, "extern", "norvelka"},
      {{{"offer_mode", "norvelka"}, {"invoice_mode", "extern"}}, "norvelka", "extern"},
      {{{"offer_mode", "Extern"}, {"invoice_mode", " extern"}}, "norvelka", "norvelka"},
  };
  for (const Case& c : cases) {
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/belege", c.form, &answer),
              (Flashes{{"success", "Einstellung für Angebote und Rechnungen wurde gespeichert."}}));
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-belege");
    EXPECT_EQ(setting("offer_mode"), c.offer);
    EXPECT_EQ(setting("invoice_mode"), c.invoice);
  }
}

TEST_F(CompanyForms, DocumentModesFormKeepsOrStoresTheVatNote) {
  const std::string saved = "Einstellung für Angebote und Rechnungen wurde gespeichert.";
  const std::string fallback = "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.";
  const std::string own = "Als Kleinunternehmer berechne ich keine Umsatzsteuer (§ 19 UStG).";
  // This note sits exactly on the limit of 300. It must be accepted, which fails if the limit is
  // applied to bytes, since each "ä" takes two.
  std::string longest(150, 'x');  // 300 characters in 450 bytes
  for (int i = 0; i < 150; ++i) longest += "ä";
  // The page shows the default until a note is stored.
  EXPECT_NE(client->get("/einstellungen/?tab=zahlungen").data().find("name=\"small_trader_note\" value=\"" + fallback),
            std::string::npos);
  // The cases run in order on the same database, so each one starts from the note the previous one
  // left. Sending the default back unchanged creates no row. A blank note is stored as an empty
  // text, and the accessor then supplies the default again.
  struct Case {
    const char* name;
    Form form;
    Flash flash;
    std::string stored;  // "<none>": no row
    std::string shown;
  } cases[] = {
      {"a post without the field", {{"offer_mode", "norvelka"}}, {"success", saved}, "<none>", fallback},
      {"the default sent back as shown", {{"small_trader_note", fallback}}, {"success", saved}, "<none>", fallback},
      {"an own note, trimmed", {{"small_trader_note", "  " + own + " "}}, {"success", saved}, own, own},
      {"a post without the field keeps it", {{"invoice_mode", "norvelka"}}, {"success", saved}, own, own},
      {"too long",
       {{"offer_mode", "extern"}, {"small_trader_note", std::string(301, 'x')}},
       {"error", "Der Hinweis zur Umsatzsteuer darf höchstens 300 Zeichen lang sein."},
       own,
       own},
      {"300 characters", {{"small_trader_note", longest}}, {"success", saved}, longest, longest},
      {"blank falls back to the default", {{"small_trader_note", "   "}}, {"success", saved}, "", fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post("/einstellungen/belege", c.form), (Flashes{c.flash})) << c.name;
    EXPECT_EQ(setting("small_trader_note"), c.stored) << c.name;
    // The case that is too long also sends "extern", so this would fail if the mode were written
    // before the note is checked.
    EXPECT_EQ(setting("offer_mode"), "norvelka") << c.name << ": a refused post stores no mode either";
    auto db = open_db();
    // Read through the accessor as well, because the stored and the effective note differ when
    // there is no row or an empty one.
    EXPECT_EQ(app::settings::get_small_trader_note(db), c.shown) << c.name;
  }
}

TEST_F(CompanyForms, PdfDesignRefusalStoresNeitherValue) {
  set({{"pdf_design", "minimal"}, {"pdf_accent", "#112233"}});
  const std::string refusal = "Dieses Design bzw. diese Farbe gibt es nicht.";
  // A blank accent keeps the stored colour, so the first case still ends with "#112233". An accent
  // is trimmed and put in lower case, and it needs the "#" and six hex digits. The design is
  // compared exactly and not trimmed. Every refused case expects the values of the second one,
  // "akzent" and "#aabbcc", so that order has to stay. The empty post is refused because it names
  // no design.
  struct Case {
    Form form;
    Flash flash;
    std::string design, accent;
  } cases[] = {
      {{{"pdf_design", "betrag"}, {"pdf_accent", "  "}},
       {"success", "PDF-Design „Betrag zuerst“ ist aktiv – es gilt für alle neuen Angebote und Rechnungen."},
       "betrag",
       "#112233"},
      {{{"pdf_design", "akzent"}, {"pdf_accent", " #AABBCC "}},
       {"success", "PDF-Design „Akzent“ ist aktiv – es gilt für alle neuen Angebote und Rechnungen."},
       "akzent",
       "#aabbcc"},
      {{{"pdf_design", "minimal"}, {"pdf_accent", "aabbcc"}}, {"error", refusal}, "akzent", "#aabbcc"},
      {{{"pdf_design", "minimal"}, {"pdf_accent", "#abc"}}, {"error", refusal}, "akzent", "#aabbcc"},
      {{{"pdf_design", "minimal"}, {"pdf_accent", "#aabbcg"}}, {"error", refusal}, "akzent", "#aabbcc"},
      {{{"pdf_design", " minimal"}}, {"error", refusal}, "akzent", "#aabbcc"},
      {{{"pdf_design", "Minimal"}}, {"error", refusal}, "akzent", "#aabbcc"},
      {{}, {"error", refusal}, "akzent", "#aabbcc"},
  };
  for (const Case& c : cases) {
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/pdf-design", c.form, &answer), (Flashes{c.flash}));
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-pdfdesign");
    EXPECT_EQ(setting("pdf_design"), c.design);
    EXPECT_EQ(setting("pdf_accent"), c.accent);
  }
}

// Repeats one field name for each value, the way a form sends a group of fields, and keeps their
// order.
Form categories(const std::vector<std::string>& values) {
  Form f;
  for (const std::string& v : values) f.emplace_back("expense_category", v);
  return f;
}

TEST_F(CompanyForms, ExpenseCategoriesKeepStoredOrderAndAppendNewOnes) {
  // Sent categories that are already stored keep the stored order, and new ones follow in the
  // order sent. With no row the defaults count as stored, so "Software/Sonstiges", "Material",
  // "Verpackung" comes out with "Material" first. Stored entries that are not sent are dropped,
  // except the fee category. Case matters: "strom" is new and "Strom" goes. Equal new entries are
  // both kept.
  struct Case {
    std::string stored;  // "<none>": never stored
    std::vector<std::string> sent;
    std::string result;
  } cases[] = {
      {"<none>", {"Software/Sonstiges", "Material", "Verpackung"}, "Material\nSoftware/Sonstiges\nVerpackung"},
      {"<none>",
       {"Software/Sonstiges", "Werkzeug", "Strom", "Material"},
       "Material\nStrom\nWerkzeug\nSoftware/Sonstiges"},
      {"Material\nStrom", {"  Material ", " ", "Neu", "Neu"}, "Material\nNeu\nNeu"},
      {"Material\nStrom", {"strom"}, "strom"},
      {"Material\nStripe-Gebühren\nStrom", {"Strom"}, "Stripe-Gebühren\nStrom"},
      {"Material\nStripe-Gebühren", {}, "Stripe-Gebühren"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      // The connection lives only in this block, so it is closed before the post writes to the
      // same database. The row is deleted because a list that was never stored behaves differently
      // from an empty one.
      auto db = open_db();
      db.execute("DELETE FROM settings WHERE key = 'expense_categories'");
      if (c.stored != "<none>") app::db::set_setting(db, "expense_categories", c.stored);
      db.commit();
    }
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/ausgaben-kategorien", categories(c.sent), &answer),
              (Flashes{{"success", "Ausgaben-Kategorien wurden gespeichert."}}));
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=zahlungen#section-ausgaben");
    EXPECT_EQ(setting("expense_categories"), c.result);
  }
  set({{"expense_categories", "Material"}});
  // Here nothing would be left to store, so the post is refused. The last case above also sent no
  // category, but there the fee category remained.
  EXPECT_EQ(post("/einstellungen/ausgaben-kategorien", categories({" ", ""})),
            (Flashes{{"error", "Bitte mindestens eine Kategorie angeben."}}));
  EXPECT_EQ(setting("expense_categories"), "Material");
}

// Valid values for every number field of the shipping form. Each test changes only the fields it
// is about, so a refusal can come from nothing else.
const Form DAYS = {{"offer_validity_days", "14"},
                   {"shipping_days", "3"},
                   {"workday_hours", "8"},
                   {"min_production_days", "2"},
                   {"standard_delivery_days_min", "3"},
                   {"standard_delivery_days_max", "5"}};

// Returns a copy of the form with the given fields replaced where they stand, or appended if they
// are absent. The form is taken by value, so DAYS itself never changes and calls can be nested.
Form with(Form form, const Form& changes) {
  for (const auto& [k, v] : changes) {
    bool found = false;
    for (auto& field : form)
      if (field.first == k) {
        // The loop goes on after a hit, so every field of that name gets the new value.
        field.second = v;
        found = true;
      }
    if (!found) form.emplace_back(k, v);
  }
  return form;
}

TEST_F(CompanyForms, ShippingOptionsRefuseBadDaysAndStoreNothing) {
  const std::string validity = "Bitte eine gültige Angebotsgültigkeit (Tage) angeben.";
  // Day counts take digits only, so "14.5", "14,5", "-3" and "+1" are all refused, and the
  // validity must be at least 1. Working hours may have a fraction but must be above zero. Every
  // bad field gets its own message in the order of the form; the delivery span has one message for
  // an unreadable bound and another when its end lies before its start.
  struct Case {
    Form changes;
    std::vector<std::string> messages;
  } cases[] = {
      {{{"offer_validity_days", "0"}}, {validity}},
      {{{"offer_validity_days", "-3"}}, {validity}},
      {{{"offer_validity_days", "14.5"}}, {validity}},
      {{{"offer_validity_days", "14,5"}}, {validity}},
      {{{"offer_validity_days", ""}, {"shipping_days", ""}},
       {validity, "Bitte eine gültige Versanddauer (Tage) angeben."}},
      {{{"workday_hours", "0"}}, {"Bitte eine gültige Arbeitstag-Kapazität (Stunden) angeben."}},
      {{{"workday_hours", "viel"}}, {"Bitte eine gültige Arbeitstag-Kapazität (Stunden) angeben."}},
      {{{"min_production_days", "+1"}}, {"Bitte gültige Mindest-Fertigungstage angeben."}},
      {{{"standard_delivery_days_min", "5"}, {"standard_delivery_days_max", "3"}},
       {"Lieferfrist Standardware 'bis' darf nicht kleiner als 'von' sein."}},
      {{{"standard_delivery_days_min", ""}}, {"Bitte eine gültige Lieferfrist-Spanne für Standardware angeben."}},
  };
  const auto before = all_settings();
  for (const Case& c : cases) {
    Flashes expected;
    for (const std::string& m : c.messages) expected.emplace_back("error", m);
    web::Response answer;
    // Valid providers go along with each bad number, so the comparison below would notice if they
    // were stored before the numbers are checked.
    EXPECT_EQ(post("/einstellungen/versandoptionen",
                   with(with(DAYS, c.changes),
                        {{"shipping_providers_json", R"([{"name": "DHL", "methods": [{"name": "Paket"}]}])"}}),
                   &answer),
              expected);
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=versand");
    EXPECT_EQ(all_settings(), before);
  }
}

TEST_F(CompanyForms, ShippingOptionsStoreCleanedProvidersAndDays) {
  // Values are stored in normal form: "7,5" hours become "7.5", " 007 " becomes "7", and the price
  // text "4,99" becomes the number 4.99. A shipping time of 0 days is allowed, unlike a validity
  // of 0.
  const Form good = with(
      DAYS, {{"workday_hours", "7,5"},
             {"offer_validity_days", " 007 "},
             {"shipping_days", "0"},
             {"shipping_providers_json", R"([{"name": " DHL ", "methods": [{"name": "Paket", "price": "4,99"}]}])"}});
  EXPECT_EQ(post("/einstellungen/versandoptionen", good),
            (Flashes{{"success", "Versandoptionen wurden gespeichert."}}));
  EXPECT_EQ(setting("workday_hours"), "7.5");
  EXPECT_EQ(setting("offer_validity_days"), "7");
  EXPECT_EQ(setting("shipping_days"), "0");
  EXPECT_EQ(setting("shipping_options"), R"([{"name": "DHL", "methods": [{"name": "Paket", "price": 4.99}]}])");

  // Methods without a usable name and entries that are no objects are dropped, and so is a
  // provider with no method left. A blank or missing price becomes null. The form is stricter than
  // the accessor: a provider named with the number 5 is dropped here, while reading would turn it
  // into "5". Text that is no JSON, or no list, stores an empty list.
  struct Case {
    std::string sent, stored;
  } cases[] = {
      {R"([{"name": "Post", "methods": [{"name": "Brief", "price": 1}, {"name": "Groß", "price": ""},
          {"name": "Bote", "price": " "}, {"name": "Päckchen"}, {"name": " ", "price": 2}, "x"]},
          {"name": "Leer", "methods": []}, {"name": " ", "methods": [{"name": "A"}]}, {"name": 5, "methods": [{"name": "A"}]},
          {"name": "Ohne"}])",
       R"([{"name": "Post", "methods": [{"name": "Brief", "price": 1}, {"name": "Groß", "price": null}, {"name": "Bote", "price": null}, {"name": "Päckchen", "price": null}]}])"},
      {"[]", "[]"},
      {"kein json", "[]"},
      {R"({"name": "DHL"})", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    post("/einstellungen/versandoptionen", with(DAYS, {{"shipping_providers_json", c.sent}}));
    EXPECT_EQ(setting("shipping_options"), c.stored);
  }
  // Hours are written as a floating-point number, so "8" comes back as "8.0", while day counts
  // stay whole.
  EXPECT_EQ(setting("workday_hours"), "8.0");
  // A price beyond whole cents or below zero, or one that cannot be read, is
  // refused, and nothing of the post is stored.
  for (const char* price : {R"("4,995")", "4.995", R"("-1")", "1e300", R"("viel")", R"("1.234,56")"}) {
    SCOPED_TRACE(price);
    post("/einstellungen/versandoptionen",
         with(DAYS, {{"shipping_providers_json",
                      std::string(R"([{"name": "DHL", "methods": [{"name": "Paket", "price": )") + price + "}]}]"},
                     {"shipping_days", "9"}}));
    // "[]" is what the last case above left behind. The 9 days differ from the stored 3, so either
    // expectation shows a part that was saved in spite of the refusal.
    EXPECT_EQ(setting("shipping_options"), "[]");
    EXPECT_NE(setting("shipping_days"), "9");
  }
  // A refused form comes back once as it was typed.
  post("/einstellungen/versandoptionen",
       with(DAYS,
            {{"shipping_providers_json", R"([{"name": "DHL", "methods": [{"name": "Paket", "price": "1.234,56"}]}])"},
             {"shipping_days", "9"}}));
  // The typed price returns as the text "1.234,56", not as a number, since it could not be read as
  // one. This request uses up the draft, and the next one must show the stored values again.
  std::string page = client->get("/einstellungen/?tab=versand").data();
  EXPECT_NE(page.find("\"price\": \"1.234,56\""), std::string::npos);
  EXPECT_NE(page.find(R"(name="shipping_days" value="9")"), std::string::npos);
  page = client->get("/einstellungen/?tab=versand").data();
  EXPECT_EQ(page.find("1.234,56"), std::string::npos);
  // Without provider data the stored providers stay.
  post("/einstellungen/versandoptionen", with(DAYS, {{"shipping_providers_json", "  "}, {"shipping_days", "4"}}));
  // A blank provider field is not the same as unreadable text: it leaves the list alone while the
  // rest of the form is saved, as the 4 days show.
  EXPECT_EQ(setting("shipping_options"), "[]");
  EXPECT_EQ(setting("shipping_days"), "4");
}

// Every form of the page whose post is refused comes back as typed on the
// next showing of the page, and only on that one; nothing of it is stored.
TEST_F(CompanyForms, RefusedFormsComeBackAsTypedOnce) {
  // Valid in itself, this form is refused because it carries the key and is posted from another
  // device.
  const Form methods = {{"method_key", "cash"},
                        {"method_label", "Entwurfskasse"},
                        {"method_note", ""},
                        {"method_active", "0"},
                        {"stripe_row", "1"},
                        {"stripe_offered", "1"},
                        {"stripe_secret_key", "sk_live_" + std::string(24, 'c')}};
  // Each typed text occurs nowhere else in the settings, so finding it on the page can only mean
  // that the draft is shown. The reasons for refusal differ on purpose: missing fields, a validity
  // of 0, a port that is no number, or a post from another device.
  struct Case {
    const char* what;
    const char* path;
    Form form;
    std::string remote;
    std::string typed;  // on the next showing only
  } cases[] = {
      {"company", "/einstellungen/firma", {{"company_name", "Entwurfsdruck GmbH"}}, "", "Entwurfsdruck GmbH"},
      {"shipping", "/einstellungen/versandoptionen",
       with(DAYS, {{"offer_validity_days", "0"},
                   {"shipping_providers_json", R"([{"name": "Entwurfspost", "methods": [{"name": "Paket"}]}])"}}),
       "", "Entwurfspost"},
      {"mail",
       "/einstellungen/email",
       {{"mail_provider", "custom"}, {"mail_smtp_host", "smtp.entwurf.example"}, {"mail_smtp_port", "abc"}},
       "",
       "smtp.entwurf.example"},
      {"cancellation",
       "/einstellungen/storno",
       {{"cancel_model", "keins"}, {"cancel_legal_reference", "Entwurfsverweis"}},
       "",
       "Entwurfsverweis"},
      {"payment methods", "/einstellungen/zahlungsarten", methods, "192.168.1.20", "Entwurfskasse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = all_settings();
    const Flashes flashed = post(c.path, c.form, nullptr, {}, c.remote);
    // Stops here if there is no message, because front() on an empty list is undefined.
    ASSERT_FALSE(flashed.empty());
    EXPECT_EQ(flashed.front().first, "error");
    EXPECT_EQ(all_settings(), before);
    EXPECT_NE(client->get("/einstellungen/").data().find(c.typed), std::string::npos) << "shown after the refusal";
    EXPECT_EQ(client->get("/einstellungen/").data().find(c.typed), std::string::npos) << "shown once only";
  }
}

}  // namespace
