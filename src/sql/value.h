#pragma once
// One SQLite value in its storage class: NULL, integer, real, text or blob.
// Values read from the database keep SQLite's storage class; nothing is converted
// by the declared column type (dates stay text).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/error.h"

namespace sql {

// Bytes of a BLOB; may contain NULs.
using Blob = std::vector<std::uint8_t>;

class Value {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };

  // NULL.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  // Integers of any width (bool becomes 0/1); above INT64_MAX throws TypeError.
  template <std::integral T>
  Value(T v) : data_(to_int64(v)) {}
  Value(double v) : data_(v) {}
  Value(float v) : data_(static_cast<double>(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Blob v) : data_(std::move(v)) {}
  // An empty optional is NULL, otherwise its value.
  template <typename T>
  Value(const std::optional<T>& v) : Value(v ? Value(*v) : Value()) {}

  // The storage class.
  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_int() const { return type() == Type::Integer; }
  bool is_double() const { return type() == Type::Real; }
  bool is_text() const { return type() == Type::Text; }
  bool is_blob() const { return type() == Type::Blob; }
  // Integer or real.
  bool is_number() const { return is_int() || is_double(); }

  // An integer, or a real cut toward zero; anything else throws TypeError.
  std::int64_t as_int() const;
  // A real, or an integer widened; anything else throws TypeError.
  double as_double() const;
  // Text only; anything else throws TypeError.
  const std::string& as_text() const;
  // Blob only; anything else throws TypeError.
  const Blob& as_blob() const;

  // The value as T: std::int64_t and other integers, bool (integer != 0), double,
  // std::string, Blob, Value, or std::optional of those (NULL gives nullopt).
  // NULL read as a non-optional type throws TypeError.
  template <typename T>
  T get() const;

  // Same storage class and same content (1 and 1.0 differ).
  bool operator==(const Value& other) const = default;

  // Debug text: NULL, 42, 1.5, 'text', x'00ff'.
  std::string repr() const;

 private:
  template <std::integral T>
  static std::int64_t to_int64(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) throw TypeError("integer too large to convert to SQLite INTEGER");
    }
    return static_cast<std::int64_t>(v);
  }

  std::variant<std::monostate, std::int64_t, double, std::string, Blob> data_;
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
T Value::get() const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null()) return std::nullopt;
    return get<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, Value>) {
    return *this;
  } else if constexpr (std::is_same_v<T, bool>) {
    return as_int() != 0;
  } else if constexpr (std::integral<T>) {
    return static_cast<T>(as_int());
  } else if constexpr (std::floating_point<T>) {
    return static_cast<T>(as_double());
  } else if constexpr (std::is_same_v<T, std::string>) {
    return as_text();
  } else if constexpr (std::is_same_v<T, Blob>) {
    return as_blob();
  } else {
    static_assert(sizeof(T) == 0, "unsupported type for sql::Value::get");
  }
}

// Parameters of one statement: positional for "?" placeholders, or named for
// ":name" placeholders (names given without the colon).
class Params {
 public:
  Params() = default;
  // Positional: db.execute("... WHERE id = ? AND x = ?", {id, x}).
  Params(std::initializer_list<Value> positional) : positional_(positional) {}
  explicit Params(std::vector<Value> positional) : positional_(std::move(positional)) {}
  // Named: db.execute("... WHERE id = :id", sql::Params::named({{"id", 5}})).
  static Params named(std::initializer_list<std::pair<std::string, Value>> values);

  // Appends a positional value.
  Params& add(Value v);
  // Sets a named value (without the colon); replaces an earlier value of that name.
  Params& set(std::string name, Value v);

  bool is_named() const { return !named_.empty(); }
  bool empty() const { return positional_.empty() && named_.empty(); }
  const std::vector<Value>& positional() const { return positional_; }
  const std::vector<std::pair<std::string, Value>>& named_values() const { return named_; }
  // The named value, or nullptr.
  const Value* find(std::string_view name) const;

 private:
  std::vector<Value> positional_;
  std::vector<std::pair<std::string, Value>> named_;
};

}  // namespace sql
