/*
 * Converts a stored value to the C++ type a caller asks for, renders it as debug text, and manages
 * the parameter lists of statements. The numeric accessors convert between integer and real,
 * whereas text and blob must match exactly; mismatches end in wrong_type, which throws TypeError.
 */
#include "sql/value.h"

#include <cmath>
#include <cstdio>

namespace sql {

namespace {

const char* type_name(Value::Type type) {
  switch (type) {
    case Value::Type::Null:
      return "NULL";
    case Value::Type::Integer:
      return "integer";
    case Value::Type::Real:
      return "real";
    case Value::Type::Text:
      return "text";
    case Value::Type::Blob:
      return "blob";
  }
  return "?";
}

// Being noreturn, it lets the accessors end in this call without a return statement.
[[noreturn]] void wrong_type(Value::Type have, const char* want) {
  throw TypeError(std::string("Wert ist ") + type_name(have) + ", erwartet " + want);
}

}  // namespace

std::int64_t Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const auto* d = std::get_if<double>(&data_)) {
    // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The range check has to come before the
    // cast, since casting NaN or an out-of-range double is undefined behaviour.
    double t = std::trunc(*d);
    // 2^63 itself is out of range; everything below it fits.
    if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
      throw TypeError("Gleitkommawert passt nicht in eine ganze Zahl");
    }
    return static_cast<std::int64_t>(t);
  }
  wrong_type(type(), "integer");
}

double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  wrong_type(type(), "real");
}

// The reference points into this Value and must not outlive it.
const std::string& Value::as_text() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  wrong_type(type(), "text");
}

const Blob& Value::as_blob() const {
  if (const auto* b = std::get_if<Blob>(&data_)) return *b;
  wrong_type(type(), "blob");
}

std::string Value::repr() const {
  switch (type()) {
    case Type::Null:
      return "NULL";
    case Type::Integer:
      return std::to_string(std::get<std::int64_t>(data_));
    case Type::Real: {
      char buf[64];
      // 17 significant digits identify a double exactly, so 0.1 prints as 0.10000000000000001 and
      // 1.0 as plain 1.
      std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(data_));
      return buf;
    }
    case Type::Text: {
      std::string out = "'";
      for (char c : std::get<std::string>(data_)) {
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case Type::Blob: {
      static const char* hex = "0123456789abcdef";
      std::string out = "x'";
      for (std::uint8_t b : std::get<Blob>(data_)) {
        // High half of the byte first: 0x0f becomes "0f".
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      return out + "'";
    }
  }
  return "?";
}

Params Params::named(std::initializer_list<std::pair<std::string, Value>> values) {
  Params p;
  // Goes through set(), so of two entries with the same name the later value wins.
  for (const auto& [name, value] : values) p.set(name, value);
  return p;
}

Params& Params::add(Value v) {
  positional_.push_back(std::move(v));
  return *this;
}

Params& Params::set(std::string name, Value v) {
  // Replaces in place, which keeps names unique and in the order they were first set.
  for (auto& entry : named_) {
    if (entry.first == name) {
      entry.second = std::move(v);
      return *this;
    }
  }
  named_.emplace_back(std::move(name), std::move(v));
  return *this;
}

// Matches the name exactly, letter case included. The pointer may dangle once set() adds another
// name, because the vector can reallocate.
const Value* Params::find(std::string_view name) const {
  for (const auto& entry : named_) {
    if (entry.first == name) return &entry.second;
  }
  return nullptr;
}

}  // namespace sql
