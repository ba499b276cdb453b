/*
 * Looks up values in a copied result row by position or by column name. Name access goes through
 * index_of and position access through a bounds check, and both throw std::out_of_range on a miss.
 */
#include "sql/row.h"

#include <stdexcept>

namespace sql {

namespace {

// Folds A to Z only: "ID" equals "id", while bytes of non-ASCII letters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Static, so that keys() can return a reference for a row without column names.
const std::vector<std::string>& no_columns() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

Row::Row(Columns columns, std::vector<Value> values) : columns_(std::move(columns)), values_(std::move(values)) {}

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size())
    throw std::out_of_range("Spaltenindex " + std::to_string(index) + " außerhalb der Zeile");
  return values_[index];
}

const Value& Row::operator[](int index) const {
  // Checked before the cast, which would turn -1 into a huge index and put that number in the
  // message.
  if (index < 0) throw std::out_of_range("Spaltenindex " + std::to_string(index) + " außerhalb der Zeile");
  return (*this)[static_cast<std::size_t>(index)];
}

const Value& Row::operator[](std::string_view name) const {
  auto index = index_of(name);
  if (!index) throw std::out_of_range("Keine Spalte namens " + std::string(name));
  return values_[*index];
}

std::optional<std::size_t> Row::index_of(std::string_view name) const {
  if (!columns_) return std::nullopt;
  const auto& names = *columns_;
  // Bounded by both lists, so a returned index is valid in values_ and operator[] needs no second
  // check.
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (equal_ignoring_ascii_case(names[i], name)) return i;
  }
  return std::nullopt;
}

const std::vector<std::string>& Row::keys() const {
  return columns_ ? *columns_ : no_columns();
}

// Compares the names themselves, not the shared pointer, so rows of different statements can be
// equal; here letter case counts.
bool Row::operator==(const Row& other) const {
  return keys() == other.keys() && values_ == other.values_;
}

}  // namespace sql
