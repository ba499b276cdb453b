#pragma once
// One result row: values copied out of the statement, so a row outlives it.
// Columns are addressed by position or by name, the name ignoring ASCII letter
// case.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value.h"

namespace sql {

class Row {
 public:
  using Columns = std::shared_ptr<const std::vector<std::string>>;

  Row() = default;
  Row(Columns columns, std::vector<Value> values);

  // Number of columns.
  std::size_t size() const { return values_.size(); }
  // The value at `index`; out of range throws std::out_of_range.
  const Value& operator[](std::size_t index) const;
  const Value& operator[](int index) const;
  // The value of the column `name` (letter case ignored; the first match wins); unknown names throw std::out_of_range.
  const Value& operator[](std::string_view name) const;
  const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  const Value& operator[](const std::string& name) const { return (*this)[std::string_view(name)]; }
  // Position of the column `name`, or nullopt.
  std::optional<std::size_t> index_of(std::string_view name) const;
  // Whether a column `name` exists.
  bool contains(std::string_view name) const { return index_of(name).has_value(); }
  // Column names in order, as the statement named them.
  const std::vector<std::string>& keys() const;
  // Values in column order.
  const std::vector<Value>& values() const { return values_; }

  // The column converted like Value::get<T> (e.g. row.get<std::optional<std::string>>("note")).
  template <typename T>
  T get(std::string_view name) const {
    return (*this)[name].template get<T>();
  }
  template <typename T>
  T get(std::size_t index) const {
    return (*this)[index].template get<T>();
  }

  bool operator==(const Row& other) const;

 private:
  Columns columns_;
  std::vector<Value> values_;
};

}  // namespace sql
