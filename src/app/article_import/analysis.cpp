/*
 * Compares the products of an uploaded article table with the stored catalogue and writes the ones
 * that were picked. The catalogue is read once into lookups of row positions, then the products
 * are judged in file order, so a verdict depends on the products above it. The writing step gets
 * the finished entries back and knows them by position alone: picks and kinds fit only the list
 * they were made for. Entries that match a stored article carry that row and the names of its
 * empty fields, and the update is built from these two.
 */
#include "app/article_import/analysis.h"

#include <algorithm>

#include "app/articles/numbers.h"
#include "app/import_columns.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::article_import {

namespace text = support::text;

namespace {

// A stored number counts as filled even when it is 0, so a price of 0 in the catalogue is kept and
// not replaced from the file.
bool stored_empty(const sql::Value& v) {
  return v.is_null() || (v.is_text() && v.as_text().empty());
}

// A column may hold digits as an integer: a stored 4711 becomes "4711" and can then equal the text
// from the file. Other value types give no text.
std::optional<std::string> text_or_none(const sql::Value& v) {
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return support::int_str(v.as_int());
  return std::nullopt;
}

// Lower-cased like the keys of by_sku, because both sides must be folded the same way to meet.
std::vector<std::string> lower_tokens(const std::string& sku) {
  std::vector<std::string> out;
  if (sku.empty()) return out;
  for (const std::string& t : articles::sku_tokens(sku)) out.push_back(text::lower(t));
  return out;
}

}  // namespace

namespace {
// The lookups hold positions in index.rows, so the rows must keep their order once these are
// filled. The rows come in ascending id, which makes emplace keep the lowest id for a key, while
// the assignment to by_number lets the highest id win.
ExistingIndex _existing(sql::Connection& db) {
  ExistingIndex index;
  index.rows = db.query("SELECT * FROM articles ORDER BY id");
  for (std::size_t i = 0; i < index.rows.size(); ++i) {
    const sql::Row& a = index.rows[i];
    const sql::Value& number = a["article_number"];
    if (number.is_int() && number.as_int() != 0) index.by_number[number.as_int()] = i;
    const sql::Value& sku = a["sku"];
    if (sku.is_text())
      for (const std::string& token : articles::sku_tokens(sku.as_text())) index.by_sku.emplace(text::lower(token), i);
    // The source is part of the key, so the same reference from two shops stays two articles. A
    // missing source is a key value of its own.
    const auto ref = text_or_none(a["shop_ref"]);
    if (ref && !ref->empty()) index.by_ref.emplace(std::make_pair(text_or_none(a["shop_source"]), *ref), i);
    const auto name = text_or_none(a["name"]).value_or("");
    index.by_name.emplace(text::lower(text::strip(name)), i);
  }
  return index;
}
}  // namespace

// Gives each product one entry, in file order. Without a name or as a gift card it is skipped, as
// a repeat of an earlier product it is a duplicate; what remains is looked up in the catalogue and
// stays NEW if nothing matches.
std::vector<ImportEntry> analyze(sql::Connection& db, const std::vector<std::string>& header,
                                 const std::vector<Row>& body, const ColumnMapping& mapping, const std::string& fmt) {
  const ExistingIndex index = _existing(db);
  // Tagged keys of the products that reached the catalogue check.
  std::set<std::pair<char, std::string>> seen;
  std::vector<ImportEntry> entries;
  for (const Product& product : group_products(header, body, mapping)) {
    Proposal proposal = build_article(header, product, mapping, fmt);
    ImportEntry e;
    e.line = product.line;
    e.rows = static_cast<int>(product.rows.size());
    e.data = std::move(proposal.data);
    e.notes = std::move(proposal.notes);
    e.status = import_columns::NEW;
    const ArticleData& d = e.data;
    if (d.name.empty()) {
      e.status = import_columns::SKIP;
      e.notes = {"Kein Name"};
    } else if (d.gift_card) {
      e.status = import_columns::SKIP;
      e.notes = {"Geschenkgutschein – kein Artikel"};
    } else {
      const std::vector<std::string> tokens = lower_tokens(d.sku);
      const std::string name_key = text::lower(d.name);
      // One shared SKU token or the same name is enough. The tags 's' and 'n' keep a SKU "box"
      // apart from a name "box". A duplicate adds no keys of its own: after "Vase" with v1, a
      // "Bowl" with v1 is a duplicate, but a later "Bowl" with b1 is not, since "bowl" was never
      // entered.
      const bool duplicate =
          seen.count({'n', name_key}) || std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
            return seen.count({'s', t}) != 0;
          });
      if (duplicate) {
        e.status = import_columns::DUPLICATE;
        e.notes = {"Steht weiter oben schon in der Datei"};
      } else {
        for (const std::string& t : tokens) seen.insert({'s', t});
        seen.insert({'n', name_key});
        std::optional<std::size_t> found;
        // The lookups run from the strongest sign to the weakest: article number, SKU token, shop
        // reference, name. The first hit decides and the later ones are not asked. Number 0 counts
        // as no number, as in the index.
        if (d.number && *d.number != 0)
          if (const auto it = index.by_number.find(*d.number); it != index.by_number.end()) found = it->second;
        if (!found)
          for (const std::string& t : tokens)
            if (const auto it = index.by_sku.find(t); it != index.by_sku.end()) {
              found = it->second;
              break;
            }
        if (!found && d.shop_ref && !d.shop_ref->empty())
          if (const auto it = index.by_ref.find({d.shop_source, *d.shop_ref}); it != index.by_ref.end())
            found = it->second;
        if (!found)
          if (const auto it = index.by_name.find(name_key); it != index.by_name.end()) found = it->second;
        if (found) {
          const sql::Row& stored = index.rows[*found];
          // A field is filled only when the file has a value and the stored one is empty. With a
          // stored SKU, a stored price of NULL and 12.5 in the file, fill is {"price"} and the
          // verdict UPDATE; with a stored price of 10, fill stays empty and the verdict is EXISTS.
          if (!d.sku.empty() && stored_empty(stored["sku"])) e.fill.push_back("sku");
          if (d.price && *d.price != 0.0 && stored_empty(stored["price"])) e.fill.push_back("price");
          if (!d.description.empty() && stored_empty(stored["description"])) e.fill.push_back("description");
          if (d.shop_ref && !d.shop_ref->empty() && stored_empty(stored["shop_ref"])) e.fill.push_back("shop_ref");
          e.existing = stored;
          e.status = e.fill.empty() ? import_columns::EXISTS : import_columns::UPDATE;
        }
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::pair<std::string, int>> summary(const std::vector<ImportEntry>& entries) {
  return import_columns::status_counts(entries);
}

ImportResult import_rows(sql::Connection& db, const std::vector<ImportEntry>& entries,
                         const std::set<std::size_t>& picks, const std::map<std::size_t, std::string>& kinds,
                         const NumberSource& next_number) {
  ImportResult result;
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const ImportEntry& e = entries[pos];
    // The loop walks the entries and not the picks, so a picked position beyond the end has no
    // effect.
    if (!picks.count(pos) || (e.status != import_columns::NEW && e.status != import_columns::UPDATE)) continue;
    const ArticleData& d = e.data;
    const auto none_if_empty = [](const std::string& s) { return s.empty() ? sql::Value() : sql::Value(s); };
    if (e.status == import_columns::NEW) {
      const auto chosen = kinds.find(pos);
      // "individuell" is no kind of its own in the table: it is stored as "druck" with individual
      // = 1. "digital" gives "digital" and 0, and every other word gives "druck" and 0.
      const std::string word = chosen != kinds.end() ? chosen->second : d.kind;
      const std::string kind = word == "digital" ? "digital" : "druck";
      const int individual = word == "individuell" ? 1 : 0;
      const bool printed = kind == "druck";
      const std::int64_t number = next_number(db);
      db.execute(
          "INSERT INTO articles (kind, individual, name, article_number, sku, description, price, print_hours, "
          "labor_minutes, active, shop_source, shop_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {kind, individual, d.name, number, none_if_empty(d.sku), none_if_empty(d.description), d.price,
           printed ? sql::Value(d.print_hours) : sql::Value(), printed ? sql::Value(d.labor_minutes) : sql::Value(),
           d.active ? 1 : 0, d.shop_source, d.shop_ref});
      // The id must be read before the next insert on this connection replaces it.
      result.new_ids.emplace_back(db.last_insert_rowid(), d.images);
      ++result.added;
    } else {
      // Each field adds "name = ?, " and one parameter, in the same order. For {"sku", "price"}
      // this gives "sku = ?, price = ?, ", and the fixed updated_at part closes the list after the
      // last comma.
      std::string sets;
      std::vector<sql::Value> params;
      for (const std::string& field : e.fill) {
        // The names come from the fixed fill list, never from the file.
        sets += field + " = ?, ";
        if (field == "sku")
          params.push_back(d.sku);
        else if (field == "price")
          params.push_back(d.price);
        else if (field == "description")
          params.push_back(d.description);
        else if (field == "shop_ref")
          params.push_back(d.shop_ref);
      }
      // Reference and source are looked up as a pair, so a filled reference brings its source
      // along.
      if (std::find(e.fill.begin(), e.fill.end(), "shop_ref") != e.fill.end()) {
        sets += "shop_source = ?, ";
        params.push_back(d.shop_source);
      }
      // The id comes last because the WHERE clause holds the last placeholder.
      params.push_back((*e.existing)["id"]);
      db.execute("UPDATE articles SET " + sets + "updated_at = datetime('now') WHERE id = ?",
                 sql::Params(std::move(params)));
      ++result.updated;
    }
  }
  return result;
}

}  // namespace app::article_import
