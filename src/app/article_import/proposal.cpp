/*
 * Builds one article proposal from the rows that belong to a single product. Most fields are read
 * through the column mapping and take the first filled cell in row order, while images, variants
 * and the gift card mark are found by looking at the header itself. Where a choice loses
 * information, as with several prices or a foreign currency, a note is added beside the data. The
 * steps run in a fixed order, because the variant note needs the price already taken and the title
 * check needs the cleaned name.
 */
#include "app/article_import/proposal.h"

#include <algorithm>
#include <set>

#include "app/articles/numbers.h"
#include "app/core/formatting.h"
#include "app/import_columns.h"
#include "support/numbers.h"
#include "support/regex.h"
#include "support/text.h"

namespace app::article_import {

namespace text = support::text;

namespace {

// Names of digital goods: whole words only, with Unicode word characters
// (umlauts and ß count), so "STL-Datei" matches and "Digitaldruck" does not.
const support::Regex& digital_title() {
  static const support::Regex re(R"((?i)\b(stl|3mf|digital|download|druckdatei(en)?|pdf|files?)\b)");
  return re;
}

// Goes down the rows until one has the field, so a value given only on the first or a later
// variant row still counts for the product. An unmapped field reads as empty in each row and so
// gives empty text.
std::string first_filled(const Product& product, const ColumnMapping& mapping, const std::string& field) {
  for (const Row& row : product.rows) {
    std::string v = _cell(row, mapping, field);
    if (!v.empty()) return v;
  }
  return {};
}

// The first `limit` code points of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t limit) {
  // Bytes of the form 10xxxxxx continue a character, so only the other bytes are counted. The cut
  // falls just before the character after the limit and never splits one; text of exactly `limit`
  // characters comes back whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string starts_lower(const std::string& s) {
  return text::lower(s);
}

}  // namespace

Proposal build_article(const std::vector<std::string>& header, const Product& product, const ColumnMapping& mapping,
                       const std::string& fmt) {
  Proposal out;
  ArticleData& d = out.data;
  std::vector<std::string>& notes = out.notes;

  // 1-2. Name and SKUs.
  d.name = _clean(first_filled(product, mapping, "name"));
  std::vector<std::string> skus;
  for (const Row& row : product.rows) {
    std::string sku = _cell(row, mapping, "sku");
    // The linear search keeps the SKUs in file order, which a sorted set would lose.
    if (!sku.empty() && !contains(skus, sku)) skus.push_back(std::move(sku));
  }
  d.sku = text::join(skus, ", ");

  // 3. Prices: the first readable one is taken, not the lowest.
  std::vector<double> prices;
  for (const Row& row : product.rows)
    if (auto p = parse_number(_cell(row, mapping, "price"))) prices.push_back(*p);
  if (!prices.empty()) d.price = prices.front();

  // 4-7. Number, description, defaults, times.
  const std::string number_text = first_filled(product, mapping, "number");
  // The namespace matters here: the unqualified parse_number used below is the decimal reader,
  // which drops letters and would turn "A-12" into -12.
  d.number = articles::parse_number(number_text);
  d.description = first_chars(_clean(first_filled(product, mapping, "description")), 1000);
  d.print_hours = parse_number(first_filled(product, mapping, "print_hours"));
  d.labor_minutes = parse_number(first_filled(product, mapping, "labor_minutes"));

  // 8. Shop.
  if (fmt == "etsy" || fmt == "shopify") d.shop_source = fmt;
  if (fmt == "shopify") d.shop_ref = product.group;

  // 10. Variant prices.
  std::set<double> distinct(prices.begin(), prices.end());
  // The prices were rounded to four places on reading, so "9,90" and "9.9" count as one. With
  // 12.5, 9.9 and 12.5 the sorted set gives the range 9.9 to 12.5, and the price taken is 12.5,
  // the first row's.
  if (distinct.size() > 1) {
    // The amounts as the article form's price field will show the price taken.
    using formatting::format_money_field;
    notes.push_back("Variantenpreise " + format_money_field(*distinct.begin()) + " – " +
                    format_money_field(*distinct.rbegin()) + " € – übernommen: " + format_money_field(*d.price) + " €");
  }

  // 11. Currency: noted, never converted.
  const std::string currency = text::upper(first_filled(product, mapping, "currency"));
  if (!currency.empty() && currency != "EUR" && currency != "€")
    notes.push_back("Preis in " + currency + " – nicht umgerechnet");

  // 12. Kind: a kind column decides alone, then the shipping flags, then the title.
  const std::string kind_text = text::lower(first_filled(product, mapping, "kind"));
  std::vector<std::optional<bool>> shipping;
  // Empty cells are left out, but an unreadable word is kept as nullopt, so that it can speak
  // against "digital" below.
  for (const Row& row : product.rows) {
    const std::string cell = _cell(row, mapping, "shipping");
    if (!cell.empty()) shipping.push_back(_flag(cell));
  }
  if (!kind_text.empty()) {
    if (kind_text.find("digital") != std::string::npos)
      d.kind = "digital";
    else if (kind_text.find("individ") != std::string::npos)
      d.kind = "individuell";
    else
      d.kind = "druck";
  } else if (!shipping.empty()) {
    // Each filled cell must clearly say no. "false" and an empty cell give "digital"; "false" and
    // "true", or one unknown word, keep the default kind, and the title is then not consulted.
    const bool none_ships =
        std::all_of(shipping.begin(), shipping.end(), [](const std::optional<bool>& f) { return f && !*f; });
    if (none_ships) d.kind = "digital";
  } else if (digital_title().search(d.name)) {
    d.kind = "digital";
    notes.push_back("Am Titel als digital erkannt – bitte prüfen");
  }

  // 13. Status.
  const std::string status = text::lower(first_filled(product, mapping, "status"));
  if (!status.empty()) {
    // Yes and no words decide first. Any other word hides the article unless it is "active" or
    // "aktiv", and an empty status keeps the default, active.
    if (const auto flag = _flag(status))
      d.active = *flag;
    else
      d.active = status == "active" || status == "aktiv";
    if (status == "draft" || status == "entwurf")
      notes.push_back("Im Shop ein Entwurf – wird ausgeblendet angelegt");
    else if (status == "archived" || status == "archiviert")
      notes.push_back("Im Shop archiviert – wird ausgeblendet angelegt");
  }

  // 14. Images: web addresses only, each once, in row-then-column order.
  const std::vector<std::size_t> image_cols = image_columns(header);
  for (const Row& row : product.rows) {
    for (std::size_t col : image_cols) {
      if (col >= row.size()) continue;
      const std::string url(text::strip(row[col]));
      const std::string low = starts_lower(url);
      // Only the scheme test uses the lower-case copy; the address is stored as written, since URL
      // paths can be case-sensitive.
      if ((low.rfind("http://", 0) == 0 || low.rfind("https://", 0) == 0) && !contains(d.images, url))
        d.images.push_back(url);
    }
  }
  // Cut after duplicates are gone, so a repeated address takes no place from another one.
  if (d.images.size() > MAX_IMAGES) d.images.resize(MAX_IMAGES);

  // 15. Variants.
  for (const OptionColumns& option : option_columns(header)) {
    std::string label;
    if (option.name) {
      for (const Row& row : product.rows) {
        const std::string_view cell = *option.name < row.size() ? text::strip(row[*option.name]) : std::string_view();
        if (!cell.empty()) {
          label = std::string(cell);
          break;
        }
      }
    }
    std::vector<std::string> values;
    for (const Row& row : product.rows) {
      const std::string cell(option.value < row.size() ? text::strip(row[option.value]) : std::string_view());
      std::vector<std::string> pieces;
      if (fmt == "etsy") {
        // One cell lists several values; the blanks around each comma go
        // (the cell's own ends are stripped already).
        std::size_t start = 0;
        // "S, M ,L" gives "S", "M" and "L". A trailing comma or an empty cell yields an empty
        // piece, which is dropped below.
        for (;;) {
          const std::size_t end = cell.find(',', start);
          pieces.emplace_back(text::strip(
              std::string_view(cell).substr(start, end == std::string::npos ? std::string::npos : end - start)));
          if (end == std::string::npos) break;
          start = end + 1;
        }
      } else {
        pieces.push_back(cell);
      }
      // "Default Title" is what Shopify writes for a product without options. Such an option ends
      // with no values and is skipped below.
      for (std::string& piece : pieces)
        if (!piece.empty() && !contains(values, piece) && text::lower(piece) != "default title")
          values.push_back(std::move(piece));
    }
    if (values.empty() || text::lower(label) == "title") continue;
    // With ten values the line shows the first eight and then " …". The min keeps the end iterator
    // inside a shorter list.
    std::vector<std::string> shown(values.begin(), values.begin() + std::min<std::size_t>(values.size(), 8));
    std::string line = (label.empty() ? "Option " + option.digit : label) + ": " + text::join(shown, ", ");
    if (values.size() > 8) line += " …";
    d.variants.push_back(std::move(line));
  }

  // 16. Gift card.
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Only the first gift card column is looked at; one row with a yes word marks the whole
    // article.
    if (import_columns::key_for(header[i]) != "giftcard") continue;
    for (const Row& row : product.rows)
      if (i < row.size() && _flag(row[i]).value_or(false)) d.gift_card = true;
    break;
  }
  return out;
}

}  // namespace app::article_import
