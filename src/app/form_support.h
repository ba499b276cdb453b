#pragma once
// What the saves of the settings forms share inside this module: the
// trimmed value of a posted field, the length limits counted as the user
// sees them, and the save whose refusal rolls back what it wrote.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "support/outcome.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::settings::form_support {

// The posted field trimmed; "" when it was not sent.
inline std::string trimmed(const web::MultiDict& form, const std::string& field) {
  return std::string(support::text::strip(form.get(field, "")));
}

// The length of UTF-8 `text` in characters, not bytes: the limits of the
// settings forms are what the user sees.
inline std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Runs `write`, which answers a support::Outcome<>, in one transaction; when
// it refuses (a check that fails after something was written), the
// transaction rolls back and its refusal is handed back, nothing of the save
// kept.
template <class Write>
support::Outcome<> write_or_refuse(sql::Connection& db, Write&& write) {
  auto outcome = support::Outcome<>::ok({});
  db.transaction([&] {
    outcome = write();
    if (!outcome) throw sql::Rollback{};
  });
  return outcome;
}

}  // namespace app::settings::form_support
