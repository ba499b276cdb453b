#pragma once
// How long the text of a form field may be. Every field of a form that
// changes something has a limit that fits what it holds (a name, a street,
// a note), looked up by the field's name, so that no form stores a name of
// megabytes; a field without a limit of its own gets a default one.
//
// The record forms that show their own messages (the customer form) check
// their fields with `too_long` and keep the form as typed; for every other
// form the hook `check_request` refuses a request with a too long
// field before its view runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/outcome.h"
#include "web/app.h"
#include "web/form_data.h"
#include "web/response.h"

namespace app::form_limits {

inline constexpr std::size_t NAME_CHARACTERS = 200;
inline constexpr std::size_t NOTE_CHARACTERS = 10000;
// A field no entry of the table names.
inline constexpr std::size_t DEFAULT_CHARACTERS = 2000;

struct FieldLimit {
  std::size_t characters = DEFAULT_CHARACTERS;
  // How the form names the field ("Name"); empty where no label fits every form.
  std::string_view label;
};

// The limit of a field by its name.
FieldLimit limit_of(std::string_view field);

// The length of UTF-8 `text` in characters, as the user counts them.
std::size_t characters(std::string_view text);

// Refused with the German message for `value` of `field` when it is longer
// than the field's limit, naming the field and its limit.
support::Outcome<> too_long(std::string_view field, std::string_view value);

// One such message for each field of `form` that is too long, in the order
// of the form, each name once.
std::vector<std::string> too_long_fields(const web::MultiDict& form);

// Before-request hook: a request that changes something (any method but
// GET, HEAD and OPTIONS) with a too long field is answered with a German
// page (status 400) that names the field and its limit, and its view does
// not run; the endpoints whose views check their fields themselves pass.
std::optional<web::Response> check_request();

// The largest bodies of the routes that take files, as they come over the
// wire: print projects and models may be large; images, receipts, legal
// texts, CSV lists and settings archives are small. A route not named here
// takes no more than a form (the application's max_form_memory_size).
inline constexpr std::uint64_t PROJECT_UPLOAD_BYTES = 2ULL << 30;
inline constexpr std::uint64_t DOCUMENT_UPLOAD_BYTES = 20ULL << 20;

struct UploadLimit {
  std::string_view endpoint;
  std::uint64_t bytes;
};
extern const std::vector<UploadLimit> UPLOAD_LIMITS;

// Gives every route of UPLOAD_LIMITS its bound; throws std::logic_error for
// an endpoint the application does not have.
void install_upload_limits(web::Application& app);

}  // namespace app::form_limits
