#pragma once
// The cancellation section of the legal tab: what it shows (the fee rule,
// the models and stages, the mail text, the goodwill switches, the legal
// reference and the return address) and the save of its post. A value the
// rule would not read back as typed refuses the whole post, which the
// section then shows once more as typed.

#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::settings {

// The section's variables; a draft left by a refused post is shown once (and
// taken out of the session).
jinja::Dict storno_context(sql::Connection& db);

// Stores the posted rule, texts and switches. Refused, before anything is
// written, at the first value the rule would not read back as typed; the
// typed form then waits in the session. Needs a request context.
support::Outcome<> save_storno_settings(sql::Connection& db, const web::MultiDict& form);

}  // namespace app::settings
