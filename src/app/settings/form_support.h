#pragma once
// What the saves of the settings forms share inside this module: the
// trimmed value of a posted field, the length limits counted as the user
// sees them, and the refusal that rolls a half-written save back.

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

// Thrown inside a save's transaction when a check fails after something was
// written: the transaction rolls back, and the save hands the messages back.
struct Refusal {
  std::vector<std::string> messages;
};

// Runs `write` in one transaction; a Refusal thrown by it becomes the
// refused outcome, nothing of the save kept.
template <class Write>
support::Outcome<> write_or_refuse(sql::Connection& db, Write&& write) {
  try {
    db.transaction([&] { write(); });
  } catch (Refusal& refusal) {
    return support::Outcome<>::refused(std::move(refusal.messages));
  }
  return support::Outcome<>::ok({});
}

}  // namespace app::settings::form_support
