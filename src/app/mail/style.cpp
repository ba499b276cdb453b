/*
 * Reads the two stored wording switches and turns them into the words that mail templates insert.
 * The address switch picks the column of ADDRESS_WORDS and the voice switch that of VOICE_WORDS,
 * independently of each other. mail_context runs the whole path from the settings to the template
 * values.
 */
#include "app/mail/style.h"

#include "app/db/connection.h"

namespace app::mail::style {

namespace {

struct Word {
  std::string_view key;
  std::string_view plain;     // switch off
  std::string_view switched;  // switch on
};

// Words that follow the address form.
constexpr std::array<Word, 13> ADDRESS_WORDS = {{
    {"hallo", "Hallo", "Guten Tag"},
    {"du", "du", "Sie"},
    {"Du", "Du", "Sie"},
    {"dir", "dir", "Ihnen"},
    {"dein", "dein", "Ihr"},
    {"Dein", "Dein", "Ihr"},
    {"deine", "deine", "Ihre"},
    {"Deine", "Deine", "Ihre"},
    {"deinen", "deinen", "Ihren"},
    {"deinem", "deinem", "Ihrem"},
    {"deiner", "deiner", "Ihrer"},
    {"deines", "deines", "Ihres"},
    {"findest", "findest du", "finden Sie"},
}};

// Words that follow the voice.
constexpr std::array<Word, 4> VOICE_WORDS = {{
    {"ich", "ich", "wir"},
    {"Ich", "Ich", "Wir"},
    {"mir", "mir", "uns"},
    {"mich", "mich", "uns"},
}};

}  // namespace

// A missing row or any other text, "Sie" with a capital included, leaves a switch false, which
// means the informal or singular form.
MailStyle get_mail_style(sql::Connection& db) {
  MailStyle style;
  style.sie = db::get_setting(db, ADDRESS_KEY) == std::optional<std::string>("sie");
  style.wir = db::get_setting(db, VOICE_KEY) == std::optional<std::string>("wir");
  return style;
}

// The keys are case-sensitive, so "du" and "Du" are two entries. words(true, false) gives "Sie"
// for "du" but leaves "ich" as it is. emplace keeps the first entry of a repeated key, so a new
// word needs a key that neither table has yet.
std::map<std::string, std::string> words(bool sie, bool wir) {
  std::map<std::string, std::string> table;
  for (const Word& w : ADDRESS_WORDS) table.emplace(w.key, sie ? w.switched : w.plain);
  for (const Word& w : VOICE_WORDS) table.emplace(w.key, wir ? w.switched : w.plain);
  return table;
}

jinja::Dict mail_context(sql::Connection& db) {
  const MailStyle style = get_mail_style(db);
  jinja::Dict w;
  for (const auto& [key, word] : words(style.sie, style.wir)) w.set(key, jinja::Value(word));
  jinja::Dict context;
  context.set("sie", jinja::Value(style.sie));
  context.set("wir", jinja::Value(style.wir));
  // `w` is moved into the context, so it must be complete by now.
  context.set("w", jinja::Value(std::move(w)));
  return context;
}

}  // namespace app::mail::style
