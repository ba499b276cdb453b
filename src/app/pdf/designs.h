#pragma once
// The look of every offer and invoice document: eight designs and one accent
// colour, chosen on the settings page and kept in the settings table. The
// design "standard" renders the long-standing invoice and offer templates
// with the caller's context as it is; the other seven render one template
// each, which also gets a uniform record of the document (`doc`) and three
// colours made from the accent. The page footer of the printed PDF is the
// caller's own template, or, for the DIN 5008 letter, a column footer.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/settings.h"
#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app::pdf::designs {

inline constexpr std::string_view DESIGN_KEY = "pdf_design";
inline constexpr std::string_view ACCENT_KEY = "pdf_accent";
inline constexpr std::string_view DEFAULT_DESIGN = "standard";
inline constexpr std::string_view DEFAULT_ACCENT = "#0f766e";

struct Design {
  std::string_view key;
  std::string_view label;
  std::string_view description;
  std::string_view footer_style;  // "standard" or "columns"
};

// In the order of the design chooser.
inline constexpr std::array<Design, 8> DESIGNS{{
    {"standard", "Standard", "Das bisherige Norvelka-Layout mit Kontakt-Symbolen und dunkler Tabellenzeile.",
     "standard"},
    {"klassisch", "Klassisch",
     "Geschäftsbrief nach DIN 5008 – die Anschrift passt ins Fenster eines DIN-lang-Umschlags.", "columns"},
    {"minimal", "Minimal", "Viel Weißraum, nur Schwarz und Grau, der Betrag als ruhiger Schwerpunkt.", "standard"},
    {"akzent", "Akzent", "Kopf und Gesamtbetrag in deiner Akzentfarbe – am schönsten passend zum Logo.", "standard"},
    {"elegant", "Elegant", "Zentrierter Briefkopf, Serifen-Überschriften und feine Doppellinien.", "standard"},
    {"seitenleiste", "Seitenleiste", "Absender, Details und Zahlungswege in einer Spalte links.", "standard"},
    {"betrag", "Betrag zuerst", "Oben auf einen Blick: wie viel, bis wann und wohin.", "standard"},
    {"quittung", "Quittung", "Schmale Spalte wie ein Kassenbon – ideal für kleine Aufträge.", "standard"},
}};

// The label of a design key (exact, case-sensitive comparison), or none: a
// design is known exactly when it has a label.
std::optional<std::string_view> LABELS(std::string_view key);

// A design or accent that save refuses; carries the refused value.
class InvalidValue : public std::invalid_argument {
 public:
  explicit InvalidValue(std::string value)
      : std::invalid_argument("ungültiger Wert: " + value), value_(std::move(value)) {}
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Whether an accent colour is "#" and six hexadecimal digits (any case).
bool is_hex_accent(std::string_view text);

// The stored design, trimmed, when it is known; else "standard".
std::string get_design(sql::Connection& db);
// The stored accent, trimmed and in lower case, when it is "#" and six
// hexadecimal digits; else "#0f766e".
std::string get_accent(sql::Connection& db);
// Stores the design and, when given, the accent (lower case). An unknown
// design is refused before anything is written; a malformed accent after the
// design was written: the caller commits only when save returns.
void save(sql::Connection& db, const std::string& design, const std::optional<std::string>& accent);

struct Option {
  std::string_view key;
  std::string_view label;
  std::string_view description;
  bool selected = false;
};
std::vector<Option> options(sql::Connection& db);

namespace detail {
// The accent mixed toward white by `mix` (0 to 1), each channel rounded half
// to even.
std::string _accent_soft(std::string_view accent, double mix);
}  // namespace detail

// The subject of a document: its title and number ("Rechnung R-2026-0001").
// A preview whose number is still to be given carries a sentence in its
// place ("wird beim Erstellen vergeben"); the subject then names it as the
// number's note: "Rechnung (Nummer wird beim Erstellen vergeben)".
std::string subject(std::string_view title, std::string_view number);

namespace detail {
// The record of the document for the seven designs; kind "invoice" or any
// other kind for an offer. `today` stands in for the PC's date (tests).
// A missing key that it reads throws std::out_of_range.
jinja::Value _doc(std::string_view kind, const jinja::Dict& ctx, std::optional<std::string> today = std::nullopt);
}  // namespace detail

// The document's HTML in `design` (none, empty or unknown: the stored one).
// Needs the current application's templates.
std::string render(sql::Connection& db, std::string_view kind, const jinja::Dict& ctx,
                   std::optional<std::string> design = std::nullopt);

// The footer of the printed pages: the column footer for the design with the
// column style, else `standard_template`, both rendered from the company
// data and the legal links with values HTML-escaped.
std::string footer(sql::Connection& db, const app::settings::CompanySettings& company,
                   const std::string& standard_template, std::optional<std::string> design = std::nullopt);

// The text of the column footer.
extern const std::string COLUMNS_FOOTER;

}  // namespace app::pdf::designs
