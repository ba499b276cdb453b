// The consent text and the checkout notice of digital goods: their defaults,
// the shop's name in them, what saving stores, the link markers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../digital/fixture.h"
#include "app/db/digital_texts.h"

namespace {

namespace d = app::db::digital_texts;
using digital_test::DigitalFixture;

// Exercises the digital-goods texts by writing shop settings with set(), opening a web::AppContext
// on the fixture's application and comparing what the digital_texts functions return or store
// through get_db(). The settings are written before the context is opened, and each loop pass
// opens a context of its own. The cases of a test share one database, so a case has to write every
// setting its result depends on or follow a state the earlier ones left. Expected German texts are
// spelled out here instead of being taken from the template, so a changed wording shows up as a
// failure.
class DigitalTexts : public DigitalFixture {};

const std::string DEFAULT_WITH = [] {
  return std::string(
      "Ich stimme ausdrücklich zu, dass NAME vor Ablauf der Widerrufsfrist mit der Bereitstellung der digitalen "
      "Inhalte beginnt. Mir ist bekannt, dass ich mit Beginn der Bereitstellung mein Widerrufsrecht verliere.");
}();
// Expects NAME once in the text; without it find() gives npos and replace() throws
// std::out_of_range.
std::string default_with(const std::string& name) {
  std::string out = DEFAULT_WITH;
  out.replace(out.find("NAME"), 4, name);
  return out;
}

TEST_F(DigitalTexts, ConsentTextFollowsTheShopName) {
  struct Case {
    const char* company;
    const char* owner;
    const char* stored;
    std::string expected;
  };
  // The name comes from the company, then the owner, then "der Verkäufer"; blanks count as empty
  // and the owner's name is trimmed. A stored text of blanks gives the default, and {Firmenname}
  // is replaced at each place it occurs.
  const std::vector<Case> cases = {
      {"Druck & Co", "Anna", "", default_with("Druck & Co")},
      {"  ", "  Anna Muster ", "", default_with("Anna Muster")},
      {"", "", "   ", default_with("der Verkäufer")},
      {"Druck", "", "{Firmenname} und {Firmenname}", "Druck und Druck"},
      {"Druck", "", "  Ohne Platzhalter. ", "Ohne Platzhalter."},
  };
  for (const Case& c : cases) {
    set({{"company_name", c.company}, {"company_owner_name", c.owner}, {"digital_consent_text", c.stored}});
    web::AppContext context(*application);
    EXPECT_EQ(d::get_consent_text(app::db::get_db()), c.expected) << c.stored;
  }
}

TEST_F(DigitalTexts, SavingTheDefaultStoresNothing) {
  set({{"company_name", "Druck"}});
  // With the shop named "Druck", both the raw template and its filled-in form count as the
  // default, even with blanks around them. The same wording with "Andere GmbH" is a text of its
  // own and is stored as given.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"   ", ""},
      {std::string(d::DEFAULT_CONSENT_TEMPLATE), ""},
      {" " + default_with("Druck") + " ", ""},
      {default_with("Andere GmbH"), default_with("Andere GmbH")},
  };
  for (const auto& [text, stored] : cases) {
    web::AppContext context(*application);
    sql::Connection& c = app::db::get_db();
    // The view points into the string held by cases, which outlives the call.
    d::save_consent_text(c, text ? std::optional<std::string_view>(*text) : std::nullopt);
    // The expected "" is a present but empty setting; a missing one would compare unequal.
    EXPECT_EQ(app::db::get_setting(c, d::CONSENT_TEXT_KEY), stored);
  }
  // Runs the four pairs of current and saved mode. Saving the "separate" default while "combined"
  // is set must still store nothing, so that the notice read back follows the current mode.
  for (const char* mode : {"combined", "separate"}) {
    set({{"legal_documents_mode", mode}});
    for (const char* saved : {"combined", "separate"}) {
      web::AppContext context(*application);
      sql::Connection& c = app::db::get_db();
      d::save_notice_text(c, d::default_notice_for(saved));
      EXPECT_EQ(app::db::get_setting(c, d::NOTICE_KEY), "") << mode << saved;
      EXPECT_EQ(d::get_notice_text(c), d::default_notice_for(mode));
    }
  }
}

TEST_F(DigitalTexts, CheckoutNoticeLinks) {
  const std::string end(d::NOTICE_END);
  struct Case {
    const char* mode;
    const char* terms;
    const char* withdrawal;
    const char* notice;  // empty: the default
    std::string expected;
  };
  // A marker without an address loses its brackets and keeps its label, as in "A W". Markers match
  // in either case, a bare [B] takes the terms address, and ordinary links and an empty [] stay as
  // they are.
  const std::vector<Case> cases = {
      {"separate", "https://a.de/agb", "", "",
       "Es gelten die [AGB](https://a.de/agb) und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular." +
           end},
      {"separate", "https://a.de/agb", "https://a.de/w", "",
       "Es gelten die [AGB](https://a.de/agb) und die [Widerrufsbelehrung einschließlich "
       "Muster-Widerrufsformular](https://a.de/w)." +
           end},
      {"combined", "https://a.de/agb", "", "",
       "Es gelten die [AGB und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular](https://a.de/agb)." +
           end},
      // The combined document holds the withdrawal instructions; a stored
      // withdrawal address is never used in this mode.
      {"combined", "", "https://a.de/w", "[A](agb) [W](widerruf)", "A W"},
      {"combined", "https://a.de/agb", "https://a.de/w", "[W](widerruf)", "[W](https://a.de/agb)"},
      {"separate", "https://a.de/agb", "https://a.de/w", "[A](AGB) [W](WIDERRUF) [B]",
       "[A](https://a.de/agb) [W](https://a.de/w) [B](https://a.de/agb)"},
      {"separate", "https://a.de/agb", "", "[Seite](https://x.de) und [] bleiben",
       "[Seite](https://x.de) und [] bleiben"},
      {"separate", "https://a.de/agb", "", "Ohne Klammern.", "Ohne Klammern."},
  };
  for (const Case& c : cases) {
    set({{"legal_documents_mode", c.mode},
         {"legal_terms_link_url", c.terms},
         {"legal_withdrawal_link_url", c.withdrawal},
         {"digital_checkout_notice", c.notice}});
    web::AppContext context(*application);
    EXPECT_EQ(d::checkout_notice(app::db::get_db()), c.expected) << c.notice;
  }
}

}  // namespace
