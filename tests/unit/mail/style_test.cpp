// Salutation and voice: the two switches from the settings and the word table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/mail/style.h"
#include "jinja/environment.h"
#include "sql/connection.h"

namespace {

using namespace app::mail::style;

// Both switches are read from the settings table and compared as exact text. Another case or a
// stray blank, as in "Sie" or " sie", leaves a switch off, just as a missing row or an empty value
// does.
TEST(MailStyle, SwitchesOnlyForTheExactTexts) {
  sql::Connection db(":memory:");
  db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  struct Case {
    std::optional<std::string> address;
    std::optional<std::string> voice;
    MailStyle expected;
  };
  // In the expected pair the first flag is the formal address and the second the voice "wir". The
  // row "du" with "wir" shows that one switch does not need the other.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {false, false}},
      {"sie", std::nullopt, {true, false}},
      {"sie", "wir", {true, true}},
      {"du", "wir", {false, true}},
      {"Sie", "Wir", {false, false}},
      {" sie", "wir ", {false, false}},
      {"", "", {false, false}},
  };
  for (const Case& c : cases) {
    // The key column is the primary key, so a plain INSERT for a key left over from the case
    // before would fail. Emptying the table also makes nullopt mean a row that does not exist.
    db.execute("DELETE FROM settings");
    if (c.address) db.execute("INSERT INTO settings VALUES ('mail_address_form', ?)", {*c.address});
    if (c.voice) db.execute("INSERT INTO settings VALUES ('mail_voice', ?)", {*c.voice});
    EXPECT_EQ(get_mail_style(db), c.expected) << c.address.value_or("-") << "/" << c.voice.value_or("-");
  }
}

TEST(MailStyle, WordTableInAllFourCombinations) {
  // key: informal+ich, formal, voice "wir" (each key follows one switch only)
  const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"hallo", {"Hallo", "Guten Tag"}},
      {"du", {"du", "Sie"}},
      {"Du", {"Du", "Sie"}},
      {"dir", {"dir", "Ihnen"}},
      {"dein", {"dein", "Ihr"}},
      {"Dein", {"Dein", "Ihr"}},
      {"deine", {"deine", "Ihre"}},
      {"Deine", {"Deine", "Ihre"}},
      {"deinen", {"deinen", "Ihren"}},
      {"deinem", {"deinem", "Ihrem"}},
      {"deiner", {"deiner", "Ihrer"}},
      {"deines", {"deines", "Ihres"}},
      {"findest", {"findest du", "finden Sie"}},
  };
  const std::map<std::string, std::pair<std::string, std::string>> voice = {
      {"ich", {"ich", "wir"}}, {"Ich", {"Ich", "Wir"}}, {"mir", {"mir", "uns"}}, {"mich", {"mich", "uns"}}};
  for (const bool sie : {false, true}) {
    for (const bool wir : {false, true}) {
      const auto w = words(sie, wir);
      // The 13 address words and 4 voice words of the two tables here add up to 17. A new word has
      // to be added to one of them and to this count, or it would go unchecked.
      EXPECT_EQ(w.size(), 17u);
      for (const auto& [key, forms] : table) EXPECT_EQ(w.at(key), sie ? forms.second : forms.first) << key;
      for (const auto& [key, forms] : voice) EXPECT_EQ(w.at(key), wir ? forms.second : forms.first) << key;
    }
  }
  // Without arguments the words are the informal ones with "ich".
  EXPECT_EQ(words(), words(false, false));
}

TEST(MailStyle, ContextHoldsSwitchesAndWords) {
  sql::Connection db(":memory:");
  db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  db.execute("INSERT INTO settings VALUES ('mail_address_form', 'sie'), ('mail_voice', 'wir')");
  const jinja::Dict context = mail_context(db);
  EXPECT_EQ(context.size(), 3u);
  jinja::Environment env;
  // Booleans print as "True", with a capital letter as in Python, so templates that print a switch
  // get that text. The last word checks that the voice reaches the word table too.
  EXPECT_EQ(env.from_string("{{ w.hallo }} {{ sie }} {{ wir }} {{ w.mich }}").render(context),
            "Guten Tag True True uns");
}

}  // namespace
