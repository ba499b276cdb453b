/*
 * Turns a CSV file into customer rows and writes the customers back out as CSV. Reading yields a
 * header and a body of equally wide rows; a column mapping, guessed from the header or supplied by
 * the caller, says which cell feeds which field. The analysis builds one customer per row,
 * compares it with the database and with earlier rows of the same file, and gives it a status
 * without writing anything. The import step relies on those statuses and does no matching of its
 * own, so it should run on entries analyzed against the current table. No state is kept between
 * calls, and unreadable input is reported as a UserError with a German message.
 */
#include "app/customers/import.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "app/customers/records.h"
#include "app/core/formatting.h"
#include "sql/schema.h"
#include "support/csv.h"
#include "support/encoding.h"
#include "support/errors.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::customers::csv_import {

namespace text = support::text;

// Pairs of field key and German label. The keys are looked up as plain strings in the alias table,
// guess_mapping and build_customer, so a renamed key has to change there as well.
const std::vector<std::pair<std::string, std::string>>& FIELDS() {
  static const std::vector<std::pair<std::string, std::string>> fields = {
      {"name", "Name"},     {"first_name", "Vorname"}, {"last_name", "Nachname"},
      {"company", "Firma"}, {"street", "Straße"},      {"house_number", "Hausnummer"},
      {"zip_code", "PLZ"},  {"city", "Ort"},           {"zip_city", "PLZ und Ort"},
      {"email", "E-Mail"},  {"phone", "Telefon"},      {"mobile", "Mobil"},
  };
  return fields;
}

const std::map<std::string, std::string>& FIELD_LABELS() {
  // Built from FIELDS, so a label is maintained in one place only.
  static const std::map<std::string, std::string> labels(FIELDS().begin(), FIELDS().end());
  return labels;
}

namespace {

// Header keys that identify a column for each field, most preferred first.
const import_columns::Aliases& ALIASES() {
  static const import_columns::Aliases aliases = {
      {"name",
       {"name", "kundenname", "kunde", "vollstandigername", "anzeigename", "displayname", "fullname", "namekunde",
        "kontakt", "kontaktname", "ansprechpartner"}},
      {"first_name", {"vorname", "firstname", "givenname", "rufname"}},
      {"last_name", {"nachname", "lastname", "familyname", "surname", "zuname", "familienname"}},
      {"company",
       {"firma", "firmenname", "company", "organization", "organizationname", "organisation", "unternehmen",
        "companyname", "organization1name"}},
      {"street",
       {"strasse", "strase", "str", "street", "anschrift", "adresse", "strasseundhausnummer", "strassehausnummer",
        "strasseprivat", "homestreet", "address1street", "strassegeschaftlich", "businessstreet",
        "rechnungsadressestrasse", "lieferadressestrasse"}},
      {"house_number", {"hausnummer", "hausnr", "nr", "housenumber"}},
      {"zip_code",
       {"plz", "postleitzahl", "zip", "zipcode", "postalcode", "postcode", "postleitzahlprivat", "homepostalcode",
        "address1postalcode", "postleitzahlgeschaftlich", "businesspostalcode", "rechnungsadresseplz"}},
      {"city",
       {"ort", "stadt", "city", "wohnort", "ortprivat", "homecity", "address1city", "ortgeschaftlich", "businesscity",
        "rechnungsadresseort"}},
      {"zip_city", {"plzort", "plzundort", "postleitzahlundort", "zipcity"}},
      {"email",
       {"email", "emailadresse", "mail", "emailaddress", "email1value", "emailadresse1", "e-mail", "emailprivat",
        "emailgeschaftlich"}},
      {"phone",
       {"telefon", "tel", "telefonnummer", "phone", "phonenumber", "telefonprivat", "homephone", "phone1value",
        "telefongeschaftlich", "businessphone", "festnetz"}},
      {"mobile",
       {"mobil", "mobiltelefon", "handy", "mobile", "mobilephone", "mobilnummer", "handynummer", "phone2value"}},
  };
  return aliases;
}

// Code points of UTF-8 text (continuation bytes do not count).
std::size_t char_count(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character, so "Straße" has 7 bytes but counts as 6.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `limit` characters of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls just before the lead byte of the first character over the limit, so a
      // multi-byte character is never split.
      if (chars == limit) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

bool blank_record(const std::vector<std::string>& record) {
  // A record without cells counts as blank too, as all_of is true for an empty range.
  return std::all_of(record.begin(), record.end(), [](const std::string& c) { return text::strip(c).empty(); });
}

// Numbers become text so that a ZIP code stored as an integer still compares equal to the one read
// from the file. NULL and other types give an empty string, which the matching treats as not
// filled in.
std::string stored_text(const sql::Row& row, std::string_view column) {
  const sql::Value& v = row[column];
  if (v.is_null()) return {};
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return support::int_str(v.as_int());
  if (v.is_double()) return support::float_str(v.as_double());
  return {};
}

// Stored names go through this before they are compared; names from the file are already trimmed
// by _cell and only need lowering.
std::string name_key(std::string_view name) {
  return text::lower(text::strip(name));
}

// The columns an import may complete on an existing customer. The name is left out, so a match
// never renames anyone. Analysis and import both use this list, and each entry needs its branch in
// field_of.
const std::array<const char*, 5> FILL_FIELDS = {"street", "zip_code", "city", "email", "phone"};

// Returns a reference into `data`, valid only as long as that object. An unknown field falls back
// to the name, so callers pass only names from FILL_FIELDS.
const std::string& field_of(const ImportedCustomer& data, std::string_view field) {
  if (field == "street") return data.street;
  if (field == "zip_code") return data.zip_code;
  if (field == "city") return data.city;
  if (field == "email") return data.email;
  if (field == "phone") return data.phone;
  return data.name;
}

ReadFile read_records(std::istream& in) {
  support::encoding::TextReader reader(in, MAX_FILE_BYTES);
  if (reader.size() == 0) throw support::UserError("Die Datei ist leer.");

  // The delimiter is guessed from the first 4096 characters.
  std::string head, piece;
  std::size_t head_chars = 0;
  bool more = true;
  // The length is tested first, so `more` turns false only when the reader has run out. The later
  // loop relies on this to know whether to go on reading.
  while (head_chars < 4096 && (more = reader.next(piece))) {
    head += piece;
    head_chars += char_count(piece);
  }
  // The last piece may carry `head` past 4096 characters; only the sample is cut, and the whole
  // head is still parsed below.
  const std::string_view sample = first_chars(head, 4096);
  char delimiter = ';';
  if (auto sniffed = support::csv::sniff_delimiter(sample, ";,\t")) {
    delimiter = static_cast<char>(*sniffed);
  } else {
    delimiter = support::csv::most_frequent_delimiter(sample);
  }

  support::csv::Dialect dialect;
  dialect.delimiter = delimiter;
  // A lone CR ends a record as well: spreadsheets on older Macs write such files.
  dialect.lines = support::csv::Lines::Universal;
  support::csv::Reader csv(dialect);

  // Records are taken as they are complete. Past MAX_ROWS rows are only
  // counted, not kept, so that the refusal can name the file's number of
  // rows while a huge file still costs no more than its first MAX_ROWS rows.
  ReadFile file;
  bool have_header = false;
  std::size_t rows_beyond = 0;
  std::vector<support::csv::Row> records;
  // Moves the finished records into `file`. The first record that is not blank becomes the header,
  // and blank ones are neither kept nor counted towards the limit.
  auto take = [&] {
    for (auto& record : records) {
      if (record.empty() || blank_record(record)) continue;
      if (file.body.size() == MAX_ROWS) {
        ++rows_beyond;
        continue;
      }
      for (const std::string& cell : record) {
        // A text never has more characters than bytes, so the cheap byte test spares short cells
        // the counting.
        if (cell.size() > MAX_CELL_CHARS && char_count(cell) > MAX_CELL_CHARS)
          throw support::UserError("Die Datei konnte nicht gelesen werden (eine Zelle ist länger als " +
                                   support::int_str(static_cast<std::int64_t>(MAX_CELL_CHARS)) + " Zeichen).");
      }
      if (!have_header) {
        for (const std::string& cell : record) file.header.emplace_back(text::strip(cell));
        have_header = true;
        continue;
      }
      // Short rows are padded with empty cells and long ones cut. With 5 header columns, a row of
      // 3 cells gains two empty ones and a row of 7 loses its last two, so a column index valid
      // for the header is valid for each body row.
      record.resize(file.header.size());
      record.shrink_to_fit();  // a grown record has room for up to twice its cells
      file.body.push_back(std::move(record));
    }
    // The records have been moved from or counted; left in place, they could be taken a second
    // time.
    records.clear();
  };
  try {
    csv.feed(head, records);
    take();
    // Swapping with a temporary frees the buffer, which clear() need not do. `sample` points into
    // it and must not be used from here on.
    std::string().swap(head);
    while (more && (more = reader.next(piece))) {
      csv.feed(piece, records);
      take();
    }
    // A last record without a line break at its end only becomes complete here, so one more take()
    // has to follow.
    csv.finish(records);
    take();
  } catch (const support::csv::Error&) {
    // Past the limit the rows counted so far are refused already.
    if (rows_beyond == 0) throw support::UserError("Die Datei konnte nicht gelesen werden (kein gültiges CSV-Format).");
  }
  if (rows_beyond > 0)
    throw support::UserError("Die Datei hat " + support::int_str(static_cast<std::int64_t>(MAX_ROWS + rows_beyond)) +
                             " Zeilen – höchstens " + support::int_str(static_cast<std::int64_t>(MAX_ROWS)) +
                             " auf einmal.");
  // A file with nothing but a header, or with blank lines only, ends here.
  if (file.body.empty())
    throw support::UserError(
        "In der Datei wurden keine Kunden gefunden – erste Zeile Überschriften, darunter je Kunde eine Zeile.");
  return file;
}

}  // namespace

// Translates the two encoding errors into messages for the user; the UserErrors of read_records
// pass through unchanged.
ReadFile read_csv(std::istream& in) {
  try {
    return read_records(in);
  } catch (const support::encoding::TooLarge&) {
    throw support::UserError("Die Datei ist zu groß – höchstens " +
                             support::int_str(static_cast<std::int64_t>(MAX_FILE_BYTES / (1024 * 1024))) +
                             " MB auf einmal.");
  } catch (const support::encoding::UnknownEncoding&) {
    throw support::UserError("Die Datei konnte nicht gelesen werden (unbekannte Zeichenkodierung).");
  }
}

ReadFile read_csv(std::string_view raw) {
  std::istringstream in{std::string(raw)};
  return read_csv(in);
}

ColumnMapping empty_mapping() {
  return import_columns::empty_mapping(FIELDS());
}

// A header with "Name" and "Vorname" but no last name column uses "Name" for the surname. Columns
// "Name", "Vorname" first map to name 0 and first_name 1, then become last_name 0 and first_name 1
// with name unset, so build_customer joins both parts instead of taking the surname alone as the
// full name.
ColumnMapping guess_mapping(const std::vector<std::string>& header) {
  ColumnMapping mapping = import_columns::guess_mapping(header, FIELDS(), ALIASES());
  if (mapping["name"] && mapping["first_name"] && !mapping["last_name"]) {
    mapping["last_name"] = mapping["name"];
    mapping["name"] = std::nullopt;
  }
  return mapping;
}

namespace {
// The field's cell, white space runs collapsed to one blank and trimmed.
std::string _cell(const std::vector<std::string>& row, const ColumnMapping& mapping, const std::string& field) {
  const auto it = mapping.find(field);
  // An unmapped field and a column index beyond the row both read as empty, so callers need no
  // checks of their own.
  if (it == mapping.end() || !it->second || *it->second >= row.size()) return {};
  std::string out;
  for (std::string_view part : text::split_whitespace(row[*it->second])) {
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  }
  return out;
}
}  // namespace

// Fills each field from its best source and falls back to others: the name comes from the name
// column, else from first and last name, else from the company. If all are empty the name stays
// empty, and analyze skips the row.
ImportedCustomer build_customer(const std::vector<std::string>& row, const ColumnMapping& mapping) {
  ImportedCustomer c;
  const std::string first = _cell(row, mapping, "first_name");
  const std::string last = _cell(row, mapping, "last_name");
  std::string person = first;
  // The blank is added only between two parts, so a last name alone gets no leading blank.
  if (!last.empty()) person += (person.empty() ? "" : " ") + last;
  c.name = _cell(row, mapping, "name");
  if (c.name.empty()) c.name = person;
  if (c.name.empty()) c.name = _cell(row, mapping, "company");

  c.street = _cell(row, mapping, "street");
  const std::string house = _cell(row, mapping, "house_number");
  // "Hauptstr." and "12" become "Hauptstr. 12", while a street that already reads "Hauptstr. 12"
  // stays as it is. The strip removes the leading blank left when the street is empty.
  if (!house.empty() && c.street.find(house) == std::string::npos)
    c.street = std::string(text::strip(c.street + " " + house));

  c.zip_code = _cell(row, mapping, "zip_code");
  c.city = _cell(row, mapping, "city");
  const std::string zip_city = _cell(row, mapping, "zip_city");
  // The combined column only fills gaps; a separate ZIP code or town takes precedence.
  if (!zip_city.empty() && (c.zip_code.empty() || c.city.empty())) {
    // "12345 Berlin": four or five digits, white space, the town.
    std::size_t digits = 0;
    while (digits < zip_city.size() && zip_city[digits] >= '0' && zip_city[digits] <= '9') ++digits;
    // "12345 Berlin" has 5 digits and a blank at index 5, giving "12345" and "Berlin". "D-12345
    // Berlin" starts with no digit, so the whole text goes to the town if that is empty. Testing
    // for one blank is enough because _cell has collapsed the white space, and the size test
    // ensures that a town follows.
    const bool match = (digits == 4 || digits == 5) && digits + 1 < zip_city.size() && zip_city[digits] == ' ';
    if (match) {
      if (c.zip_code.empty()) c.zip_code = zip_city.substr(0, digits);
      if (c.city.empty()) c.city = zip_city.substr(digits + 1);
    } else if (c.city.empty()) {
      c.city = zip_city;
    }
  }
  // Lowered because the index and the set of seen addresses compare exact strings.
  c.email = text::lower(_cell(row, mapping, "email"));
  c.phone = _cell(row, mapping, "phone");
  // A mobile number is used only when there is no other phone number; otherwise it is dropped.
  if (c.phone.empty()) c.phone = _cell(row, mapping, "mobile");
  return c;
}

// ---------------------------------------------------------------------------
// Matching
// ---------------------------------------------------------------------------

namespace {
// Indexes the customers for matching, without the internal one, so no import row can match it.
// Reading in id order puts the lowest id first among customers sharing an address, and emplace
// keeps the first of those with equal names.
ExistingIndex _existing_index(sql::Connection& db) {
  ExistingIndex index;
  for (const sql::Row& row : db.query("SELECT * FROM customers WHERE internal = 0 ORDER BY id")) {
    const std::string email = text::lower(text::strip(stored_text(row, "email")));
    if (!email.empty()) index.by_email[email].push_back(row);
    const std::string key = name_key(stored_text(row, "name"));
    const std::string zip(text::strip(stored_text(row, "zip_code")));
    index.by_name_zip.emplace(std::make_pair(key, zip), row);
    index.by_name.emplace(key, row);
  }
  return index;
}
}  // namespace

// Decides for each body row what an import would do, in file order, since a row's status can
// depend on the rows before it. Each row yields one entry, skipped and duplicate ones included.
std::vector<ImportEntry> analyze(sql::Connection& db, const std::vector<std::vector<std::string>>& body,
                                 const ColumnMapping& mapping) {
  const ExistingIndex index = _existing_index(db);
  std::set<std::string> seen_emails;
  std::set<std::pair<std::string, std::string>> seen_names;
  std::vector<ImportEntry> entries;
  entries.reserve(body.size());
  int line = 1;
  for (const auto& row : body) {
    ImportEntry entry;
    entry.line = ++line;
    entry.data = build_customer(row, mapping);
    entry.status = NEW;
    ImportedCustomer& data = entry.data;
    if (data.name.empty()) {
      entry.status = SKIP;
      entry.note = "Kein Name";
      entries.push_back(std::move(entry));
      continue;
    }
    // A bad address does not reject the row. It is cleared before the matching, which then relies
    // on name and ZIP code.
    if (!data.email.empty() && !customers::email_valid(data.email)) {
      entry.note = "E-Mail „" + data.email + "“ ungültig – wird weggelassen";
      data.email.clear();
    }
    const std::string key = text::lower(data.name);

    const sql::Row* existing = nullptr;
    if (!data.email.empty()) {
      const auto it = index.by_email.find(data.email);
      if (it != index.by_email.end()) {
        // Several customers may share an address, as in a family. The one with the same name wins,
        // otherwise the one with the lowest id.
        for (const sql::Row& candidate : it->second) {
          if (name_key(stored_text(candidate, "name")) == key) {
            existing = &candidate;
            break;
          }
        }
        if (!existing) existing = &it->second.front();
      }
    }
    // Also tried when the row has an address nobody has yet; this is how a known customer can
    // receive a first e-mail address.
    if (!existing) {
      const auto it = index.by_name_zip.find({key, data.zip_code});
      if (it != index.by_name_zip.end()) existing = &it->second;
    }
    // The name alone decides only when the row offers nothing better. With a ZIP code or address
    // that did not match, a namesake may well be a different person.
    if (!existing && data.zip_code.empty() && data.email.empty()) {
      const auto it = index.by_name.find(key);
      if (it != index.by_name.end()) existing = &it->second;
    }

    // Only rows without a stored match can be duplicates. With an address, the address alone
    // decides: two rows with the same name and ZIP code but different addresses are both new.
    // Without one, name and ZIP code decide.
    if (!existing) {
      const bool duplicate =
          data.email.empty() ? seen_names.count({key, data.zip_code}) != 0 : seen_emails.count(data.email) != 0;
      if (duplicate) {
        entry.status = DUPLICATE;
        entry.note = "Steht weiter oben schon in der Datei";
        entries.push_back(std::move(entry));
        continue;
      }
    }

    // An address an earlier row of this file brought in (as a new customer or
    // filled into another one) must not be filled into this customer too.
    const bool email_taken = !data.email.empty() && seen_emails.count(data.email) != 0;
    if (!data.email.empty()) seen_emails.insert(data.email);
    seen_names.insert({key, data.zip_code});

    if (existing) {
      for (const char* field : FILL_FIELDS) {
        const std::string& value = field_of(data, field);
        // Only fields that are blank in the database are filled; stored data is never replaced.
        if (value.empty() || !text::strip(stored_text(*existing, field)).empty()) continue;
        if (std::string_view(field) == "email" && email_taken) {
          entry.note = "E-Mail „" + data.email + "“ steht weiter oben schon in der Datei – wird weggelassen";
          // Leaves out the address alone; the other fields can still be filled. If nothing else is
          // missing, the entry ends as EXISTS.
          continue;
        }
        entry.fill.emplace_back(field);
      }
      // Copied because `existing` points into the local index, which is gone once the function
      // returns.
      entry.existing = *existing;
      entry.status = entry.fill.empty() ? EXISTS : UPDATE;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::pair<std::string, int>> summary(const std::vector<ImportEntry>& entries) {
  return import_columns::status_counts(entries);
}

// Writes the NEW and UPDATE entries and passes over all others. It neither begins nor commits a
// transaction, so the caller has to do both if a failure halfway is to leave nothing behind.
ImportResult import_rows(sql::Connection& db, const std::vector<ImportEntry>& entries,
                         const NumberSource& next_number) {
  ImportResult result;
  for (const ImportEntry& entry : entries) {
    if (entry.status == NEW) {
      // Drawn once per new customer, in file order; `numbers` therefore lists the added customers
      // in that order.
      const std::int64_t number = next_number(db);
      const ImportedCustomer& d = entry.data;
      db.execute(
          "INSERT INTO customers (customer_number, name, street, zip_code, city, email, phone) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {number, d.name, d.street, d.zip_code, d.city, d.email, d.phone});
      result.numbers.push_back(number);
      ++result.added;
    } else if (entry.status == UPDATE && entry.existing) {
      std::string assignments;
      std::vector<sql::Value> values;
      for (const std::string& field : entry.fill) {
        // Column names only from the fixed list of fillable fields.
        const auto known =
            std::find_if(FILL_FIELDS.begin(), FILL_FIELDS.end(), [&](const char* f) { return field == f; });
        // Keeps any other text out of the SQL statement, and keeps field_of from falling back to
        // the name.
        if (known == FILL_FIELDS.end()) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += sql::quote_identifier(*known) + " = ?";
        values.emplace_back(field_of(entry.data, field));
      }
      // Without an assignment the UPDATE would be invalid SQL, and the row must not count as
      // updated.
      if (assignments.empty()) continue;
      // The id goes last to match the final placeholder: filling street and phone binds street,
      // phone, id.
      values.emplace_back((*entry.existing)["id"].as_int());
      db.execute("UPDATE customers SET " + assignments + " WHERE id = ?", sql::Params(std::move(values)));
      ++result.updated;
    }
  }
  return result;
}

// Exports all customers but the internal one, by customer number and then id.
std::string export_csv(sql::Connection& db) {
  support::csv::Dialect dialect;
  dialect.delimiter = ';';
  dialect.lineterminator = "\r\n";
  // The byte order mark lets spreadsheet programs such as Excel recognise the text as UTF-8, so
  // umlauts survive.
  std::string out(support::encoding::utf8_bom);
  support::csv::append_row(out, {"Kundennummer", "Name", "Straße", "PLZ", "Ort", "E-Mail", "Telefon"}, dialect);
  for (const sql::Row& row : db.query("SELECT * FROM customers WHERE internal = 0 ORDER BY customer_number, id")) {
    // Passes each value to csv_safe in its own type; a value of another type, such as a blob,
    // becomes an empty cell.
    auto cell = [&](const char* column) -> std::string {
      const sql::Value& v = row[column];
      if (v.is_null()) return formatting::csv_safe(std::nullopt);
      if (v.is_int()) return formatting::csv_safe(v.as_int());
      if (v.is_double()) return formatting::csv_safe(v.as_double());
      if (v.is_text()) return formatting::csv_safe(std::string_view(v.as_text()));
      return {};
    };
    // The number may be stored as an integer or as text. For anything else it stays unset, and
    // customer_label receives no number.
    std::optional<std::int64_t> number;
    const sql::Value& n = row["customer_number"];
    if (n.is_int())
      number = n.as_int();
    else if (n.is_text())
      number = support::parse_int(n.as_text());
    support::csv::append_row(out,
                             {customers::customer_label(number), cell("name"), cell("street"), cell("zip_code"),
                              cell("city"), cell("email"), cell("phone")},
                             dialect);
  }
  return out;
}

}  // namespace app::customers::csv_import
