#pragma once
// The cancellation section of the legal tab: what it shows (the fee rule,
// the models and stages, the mail text, the goodwill switches, the legal
// reference and the return address) and the save of its post. A value the
// rule would not read back as typed refuses the whole post, which the
// section then shows once more as typed.

#include <nlohmann/json.hpp>

#include "app/settings/drafts.h"
#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::settings {

// The section's variables; `draft`, the fields a refused post left (null for
// none), is shown as `storno_draft`.
jinja::Dict storno_context(sql::Connection& db, const nlohmann::json& draft);

// Stores the posted rule, texts and switches. Refused, before anything is
// written, at the first value the rule would not read back as typed; the
// typed form then goes into `drafts` for the next showing.
support::Outcome<> save_storno_settings(sql::Connection& db, const web::MultiDict& form, Drafts& drafts);

}  // namespace app::settings
