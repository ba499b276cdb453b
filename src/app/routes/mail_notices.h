#pragma once
// The views' side of what the mail sending tells while a request is under
// way: a sent mail whose copy did not reach the sent folder is flashed as an
// error, before the view's own message.

namespace app::routes::mail_notices {

// Installs the flash as the request notice of the sent copy (sent_copy.h).
void install();

}  // namespace app::routes::mail_notices
