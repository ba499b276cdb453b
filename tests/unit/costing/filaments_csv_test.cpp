// CSV exchange of the filament list: export format, import of the common
// file shapes, and the round trip through a spreadsheet-like file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/utf16.h"
#include "app/costing/filaments.h"
#include "app/db/rows.h"
#include "sql/connection.h"
#include "support/errors.h"

using test_common::utf16;

namespace {

namespace fil = app::costing::filaments;
using std::nullopt;

class Csv : public ::testing::Test {
 protected:
  sql::Connection db{":memory:"};
  void SetUp() override {
    db.execute(
        "CREATE TABLE filaments (id INTEGER PRIMARY KEY, manufacturer TEXT NOT NULL DEFAULT '', "
        "material TEXT, color TEXT NOT NULL DEFAULT '', color_hex TEXT, price_per_kg REAL)");
  }
  void add(const char* manufacturer, const char* material, const char* color, std::optional<std::string> hex,
           std::optional<double> price) {
    db.execute("INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?)",
               {manufacturer, material, color, hex, price});
  }
  // "manufacturer|material|color|hex|price" per filament in list order.
  std::string dump() {
    std::string out;
    for (const auto& row : fil::list_filaments(db)) {
      out += app::db::shown_text(row, "manufacturer") + "|" + app::db::shown_text(row, "material") + "|" +
             app::db::shown_text(row, "color") + "|" + app::db::shown_text(row, "color_hex") + "|" +
             app::db::shown_text(row, "price_per_kg") + "\n";
    }
    return out;
  }
  std::string message_of(const std::string& content) {
    try {
      fil::import_csv(db, content);
    } catch (const support::UserError& error) {
      return error.what();
    }
    return "(kein Fehler)";
  }
};

TEST_F(Csv, ExportFormat) {
  add("Bambu", "PLA", "Rot", "#FF0000;#00FF00", 19.9);
  add("=HYPERLINK(\"x\")", "PETG", "-Grün", nullopt, 1234);
  add("", "TPU", "", "kaputt", nullopt);
  EXPECT_EQ(fil::export_csv(db),
            "\xEF\xBB\xBF"
            "Hersteller;Material;Farbe;Farbcode;Preis pro kg\r\n"
            ";TPU;;;\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\";PETG;'-Grün;;1234,00\r\n"
            "Bambu;PLA;Rot;\"#FF0000; #00FF00\";19,90\r\n");
}

TEST_F(Csv, RoundTripChangesNothing) {
  add("Bambu", "PLA", "Grün", "#00AA00;#FFFFFF", 24.5);
  add("Prusa", "PETG", "", nullopt, 29.99);
  add("", "ASA", "Weiß", "#F5F5F5", nullopt);
  const std::string before = dump();
  const std::string file = fil::export_csv(db);
  EXPECT_EQ(fil::import_csv(db, file), (fil::ImportResult{0, 3, 0}));
  EXPECT_EQ(dump(), before);
}

TEST_F(Csv, Cp1252AndUtf8FilesReadTheSame) {
  // "Grün" in Windows-1252 (0xFC) and in UTF-8 with a byte order mark.
  const std::string cp1252 = "Hersteller;Material;Farbe;Preis\r\nExtrudr;PLA;Gr\xFCn;19,99\r\n";
  const std::string utf8 = "\xEF\xBB\xBFHersteller;Material;Farbe;Preis\r\nExtrudr;PLA;Gr\xC3\xBCn;19,99\r\n";
  EXPECT_EQ(fil::import_csv(db, cp1252), (fil::ImportResult{1, 0, 0}));
  EXPECT_EQ(dump(), "Extrudr|PLA|Grün||19.99\n");
  // The mark is not part of the first header, so Hersteller is recognised and the row matches.
  EXPECT_EQ(fil::import_csv(db, utf8), (fil::ImportResult{0, 1, 0}));
  EXPECT_EQ(dump(), "Extrudr|PLA|Grün||19.99\n");
}

TEST_F(Csv, RefusedFiles) {
  const std::string unreadable = "Die Datei ist leer oder nicht lesbar.";
  EXPECT_EQ(message_of(""), unreadable);
  EXPECT_EQ(message_of("\r\n  \n"), unreadable);
  EXPECT_EQ(message_of("Material\n\x81\x8D"), unreadable);  // neither UTF-8 nor Windows-1252
  const std::string no_material =
      "Keine Spalte \u201eMaterial\u201c gefunden \u2013 erwartet werden: Hersteller, Material, Farbe, Farbcode, "
      "Preis pro kg.";
  EXPECT_EQ(message_of("Hersteller;Farbe\nA;Rot\n"), no_material);
  EXPECT_EQ(message_of("\nMaterial\nPLA\n"), no_material);
  EXPECT_EQ(dump(), "");
}

// Excel's "Unicode-Text" export (UTF-16 with byte-order mark, tabs) reads like
// UTF-8; NUL bytes without the mark and files over the limit are refused
// before anything is written.
TEST_F(Csv, Utf16NulBytesAndSizeLimit) {
  const std::u16string text = u"Hersteller\tMaterial\tFarbe\tPreis\r\nExtrudr\tPLA\tGrün\t19,99\r\n";
  const std::string unreadable = "Die Datei ist leer oder nicht lesbar.";
  std::string largest = "Material\n";
  largest += std::string(fil::MAX_IMPORT_BYTES - largest.size() - 4, '\n') + "PLA\n";
  const struct {
    const char* what;
    std::string bytes;
    std::string message;  // empty: imported
  } cases[] = {
      {"UTF-16LE with mark", utf16(text, true), ""},
      {"UTF-16BE with mark", utf16(text, false), ""},
      {"UTF-16LE without mark", utf16(text, true, false), unreadable},
      {"NUL in UTF-8", std::string("Material\nPL\0A\n", 14), unreadable},
      {"at the limit", largest, ""},
      {"over the limit", largest + "\n", "Die Datei ist zu groß – höchstens 20 MB auf einmal."},
  };
  for (const auto& c : cases) {
    db.execute("DELETE FROM filaments");
    if (c.message.empty()) {
      EXPECT_EQ(fil::import_csv(db, c.bytes), (fil::ImportResult{1, 0, 0})) << c.what;
    } else {
      EXPECT_EQ(message_of(c.bytes), c.message) << c.what;
      EXPECT_EQ(dump(), "") << c.what;
    }
  }
  db.execute("DELETE FROM filaments");
  fil::import_csv(db, utf16(text, true));
  EXPECT_EQ(dump(), "Extrudr|PLA|Grün||19.99\n");
}

TEST_F(Csv, DelimiterAndHeaders) {
  // Two semicolons against three commas: the comma wins.
  EXPECT_EQ(fil::import_csv(db, "Brand,Typ,Name,Notiz;a;b\nA,PLA,Rot,x\n"), (fil::ImportResult{1, 0, 0}));
  EXPECT_EQ(dump(), "A|PLA|Rot||\n");
  db.execute("DELETE FROM filaments");
  // Equal counts: the semicolon.
  EXPECT_EQ(fil::import_csv(db, "Material;Farbe,Hex\nPLA;Rot,x\n"), (fil::ImportResult{1, 0, 0}));
  EXPECT_EQ(dump(), "|PLA|||\n");  // "Farbe,Hex" is one unknown column
  db.execute("DELETE FROM filaments");
  // Tab, and the headers Farbe (Hex) and Marke; the left colour column wins.
  EXPECT_EQ(fil::import_csv(db, "Marke\tSorte\tFarbe\tColour\tFarbe (Hex)\nB\tPETG\tBlau\tRed\t0000ff\n"),
            (fil::ImportResult{1, 0, 0}));
  EXPECT_EQ(dump(), "B|PETG|Blau|#0000FF|\n");
}

TEST_F(Csv, SplitColourCodesAreJoinedBack) {
  const std::string file =
      "Hersteller,Material,Farbe,Farbcode,Preis pro kg\n"
      "A,PLA,Regenbogen,#FF0000,#00FF00,24.5\n";
  EXPECT_EQ(fil::import_csv(db, file), (fil::ImportResult{1, 0, 0}));
  EXPECT_EQ(dump(), "A|PLA|Regenbogen|#FF0000;#00FF00|24.5\n");
}

TEST_F(Csv, UpdatesKeepStoredValuesWhereTheFileHasNone) {
  add("Bambu", "PLA", "Rot", "#AA0000", 20);
  const std::string file =
      "Hersteller;Material;Farbe;Farbcode;Preis pro kg\n"
      "BAMBU;pla;ROT;kaputt;\n"  // matches, keeps code and price
      ";PLA;;;\n"                // only a material
      "X;Neu;;#123456;5\n"
      "x;NEU;;;-3\n"  // the same new filament again, in capitals
      ";;Blau;;\n"    // no material: skipped
      ";;;;\n";       // separators only: not counted
  EXPECT_EQ(fil::import_csv(db, file), (fil::ImportResult{2, 2, 1}));
  EXPECT_EQ(dump(), "|PLA|||\nBambu|PLA|Rot|#AA0000|20.0\nX|Neu||#123456|5.0\n");
}

TEST_F(Csv, HeaderOnlyWritesNothing) {
  EXPECT_EQ(fil::import_csv(db, "Hersteller;Material;Farbe;Farbcode;Preis pro kg\r\n"), (fil::ImportResult{0, 0, 0}));
  EXPECT_EQ(dump(), "");
}

}  // namespace
