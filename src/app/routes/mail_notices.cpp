/*
 * Connects the mail sending to the session, so its notices become flashed errors.
 */
#include "app/routes/mail_notices.h"

#include <string>

#include "app/mail/sent_copy.h"
#include "web/session.h"

namespace app::routes::mail_notices {

void install() {
  app::mail::client::set_request_notice([](const std::string& message) { web::flash(message, "error"); });
}

}  // namespace app::routes::mail_notices
