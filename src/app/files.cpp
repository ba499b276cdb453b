#include "app/files.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "support/errors.h"
#include "support/files.h"
#include "support/numbers.h"
#include "support/process.h"
#include "support/text.h"

namespace app::files {
namespace fs = std::filesystem;

namespace {

// Python truthiness of a stored value.
bool truthy(const sql::Value& v) {
    switch (v.type()) {
        case sql::Value::Type::Null: return false;
        case sql::Value::Type::Integer: return v.as_int() != 0;
        case sql::Value::Type::Real: return v.as_double() != 0.0;
        case sql::Value::Type::Text: return !v.as_text().empty();
        case sql::Value::Type::Blob: return !v.as_blob().empty();
    }
    return false;
}

// A customer or order number: null, 0 and empty text count as 0.
std::int64_t number_or_zero(const sql::Value& v, std::string_view field) {
    if (!truthy(v)) return 0;
    if (v.is_number()) return v.as_int();
    throw std::invalid_argument(std::string(field) + " ist keine Zahl: " + v.repr());
}

std::string padded(std::int64_t n) {
    std::string digits = support::int_str(n < 0 ? -n : n);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return (n < 0 ? "-" : "") + digits;
}

// A stored value as Python's str() writes it into a name.
std::string text_of(const sql::Value& v) {
    switch (v.type()) {
        case sql::Value::Type::Null: return "None";
        case sql::Value::Type::Integer: return support::int_str(v.as_int());
        case sql::Value::Type::Real: return support::float_str(v.as_double());
        case sql::Value::Type::Text: return v.as_text();
        case sql::Value::Type::Blob: return v.repr();
    }
    return {};
}

// One folder or file name formed from stored data must stay one name.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The first four characters (code points) of a date text.
std::string first_four_chars(const std::string& s) {
    std::size_t i = 0;
    for (int n = 0; n < 4 && i < s.size(); ++n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

fs::path year_folder(const fs::path& root, const sql::Value& date, std::string_view field) {
    if (!date.is_text()) throw std::invalid_argument(std::string(field) + " ist kein Datumstext: " + date.repr());
    const std::string year = first_four_chars(date.as_text());
    if (year.empty()) return root;
    if (!plain_name(year)) {
        throw support::UserError("Das Datum „" + date.as_text() + "“ ergibt keinen gültigen Jahresordner.");
    }
    return root / year;
}

fs::path named_file(const fs::path& folder, const std::string& name, const std::string& number) {
    if (!plain_name(name)) throw support::UserError("Die Nummer „" + number + "“ ergibt keinen gültigen Dateinamen.");
    return folder / name;
}

std::string lower_or_same(const std::string& s) {
    try {
        return support::text::lower(s);
    } catch (...) {
        return s;  // not UTF-8: compare the bytes as they are
    }
}

}  // namespace

DocumentRoots DocumentRoots::for_data_dir(const fs::path& data_dir) {
    return DocumentRoots{data_dir / "kunden", data_dir / "ausgaben", data_dir / "rechnungen",
                         data_dir / "zahlungsbelege"};
}

fs::path customer_folder(const DocumentRoots& roots, const sql::Row& customer) {
    if (customer.contains("internal") && truthy(customer["internal"])) return roots.customer / "Eigene-Auftraege";
    return roots.customer / ("K-" + padded(number_or_zero(customer["customer_number"], "customer_number")));
}

fs::path order_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order) {
    return customer_folder(roots, customer) /
           ("Auftrag-A-" + padded(number_or_zero(order["order_number"], "order_number")));
}

fs::path order_item_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order,
                           std::int64_t item_id) {
    return order_folder(roots, customer, order) / ("Teil-" + support::int_str(item_id));
}

fs::path digital_folder(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order) {
    return order_folder(roots, customer, order) / "Lieferung";
}

fs::path expense_folder(const DocumentRoots& roots) { return roots.expense; }

fs::path invoice_folder(const DocumentRoots& roots, const sql::Row& invoice) {
    return year_folder(roots.invoice, invoice["issue_date"], "issue_date");
}

fs::path invoice_pdf_path(const DocumentRoots& roots, const sql::Row& invoice,
                          std::optional<std::string_view> credit_note_kind) {
    std::string suffix;
    if (truthy(invoice["credit_for_invoice_id"])) {
        suffix = (credit_note_kind && *credit_note_kind == "withdrawal") ? "-Widerruf" : "-Storno";
    }
    const std::string number = text_of(invoice["invoice_number"]);
    const fs::path folder = invoice_folder(roots, invoice);
    return named_file(folder, "Rechnung-" + number + suffix + ".pdf", number);
}

fs::path payment_receipt_folder(const DocumentRoots& roots, const sql::Row& payment) {
    return year_folder(roots.payment_receipt, payment["paid_at"], "paid_at");
}

fs::path payment_receipt_pdf_path(const DocumentRoots& roots, const sql::Row& payment) {
    const std::string number = text_of(payment["payment_number"]);
    const fs::path folder = payment_receipt_folder(roots, payment);
    return named_file(folder, "Zahlungsbeleg-" + number + ".pdf", number);
}

fs::path offer_pdf_path(const DocumentRoots& roots, const sql::Row& customer, const sql::Row& order) {
    const std::string number = text_of(order["offer_number"]);
    const fs::path folder = order_folder(roots, customer, order);
    return named_file(folder, "Angebot-" + number + ".pdf", number);
}

fs::path expense_receipt_path(const DocumentRoots& roots, std::int64_t expense_id, std::string_view extension) {
    const bool ok = !extension.empty() && extension.size() <= 10 &&
                    std::all_of(extension.begin(), extension.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                    });
    if (!ok) throw support::UserError("Die Dateiendung „" + std::string(extension) + "“ ist nicht zulässig.");
    return roots.expense / (support::int_str(expense_id) + "." + std::string(extension));
}

std::optional<fs::path> file_in_folder(const fs::path& folder, std::string_view name) {
    if (!plain_name(name)) return std::nullopt;
    return support::files::safe_join(folder, name);
}

fs::path ensure_folder(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
}

std::vector<FileEntry> list_files(const fs::path& folder) {
    std::vector<FileEntry> out;
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return out;
    if (!fs::exists(folder, ec) && !ec) return out;  // a link to nothing

    struct Named {
        std::string key;
        fs::path path;
    };
    std::vector<Named> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(Named{lower_or_same(entry.path().filename().string()), entry.path()});
    }
    std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.key < b.key; });
    for (const Named& n : names) {
        if (!fs::is_regular_file(n.path)) continue;
        out.push_back(FileEntry{n.path.filename().string(), static_cast<std::int64_t>(fs::file_size(n.path))});
    }
    return out;
}

std::string format_size(std::int64_t num_bytes) {
    if (num_bytes < 1024) return support::int_str(num_bytes) + " B";
    const double n = static_cast<double>(num_bytes);
    if (num_bytes < 1048576) return support::format_fixed(n / 1024.0, 1) + " KB";
    return support::format_fixed(n / 1048576.0, 1) + " MB";
}

AnnotatedFileEntry annotate_file(const FileEntry& f) {
    std::string ext;
    const std::size_t dot = f.name.rfind('.');
    if (dot != std::string::npos) ext = lower_or_same(f.name.substr(dot + 1));
    auto in = [&](const auto& set) { return std::find(set.begin(), set.end(), ext) != set.end(); };
    return AnnotatedFileEntry{f.name, f.size, format_size(f.size), in(IMAGE_EXTENSIONS), in(MODEL_3D_EXTENSIONS)};
}

void open_folder(const fs::path& folder) {
    ensure_folder(folder);
    support::process::start_detached({"xdg-open", folder.string()});
}

}  // namespace app::files
