#include "app/invoices/templates.h"

namespace app::invoices {

// The mail texts live under mails/ of the templates folder, kept byte for
// byte: a tag opening with "{%-" eats the line break before it, every other
// line break shows as a blank in the mail.
// The page footer prints the legal links as their addresses: paper cannot
// be clicked, so a word like "Link" would tell the reader nothing. Each
// entry wraps to the next line as a whole, so that an address is not broken
// at one of its hyphens, which a reader would take for a break of the line.

const std::string INVOICE_EMAIL_TEMPLATE = "mails/invoice.html";

const std::map<std::string, std::string, std::less<>> WITHDRAWAL_CREDIT_NOTE_EMAIL_TEMPLATES = {
    {"not_shipped", "mails/credit_note_not_shipped.html"},
    {"finalize", "mails/credit_note_finalize.html"},
};

const std::string SET_ASIDE_CREDIT_NOTE_EMAIL_TEMPLATE = "mails/credit_note_set_aside.html";

const std::string INVOICE_FOOTER_TEMPLATE = R"TPL(
<div style="width:100%; height:100%; display:flex; align-items:flex-end;
            font-family:Helvetica,Arial,sans-serif; font-size:7pt;
            padding:0 20mm 6mm 20mm; box-sizing:border-box; line-height:1.5;
            -webkit-print-color-adjust:exact; print-color-adjust:exact;">
  <div style="width:100%;">
    {% if terms_url or withdrawal_url or privacy_url %}
    <div style="color:#94a3b8; -webkit-print-color-adjust:exact; print-color-adjust:exact; margin-bottom:3pt; overflow-wrap:anywhere;">
      {% if terms_url %}<span style="display:inline-block; max-width:100%;">{{ "AGB" if separate else "AGB und Widerrufsbelehrung" }}:
      <a href="{{ terms_url }}"
         style="color:#2563eb; -webkit-print-color-adjust:exact; print-color-adjust:exact;">{{ terms_url }}</a></span>{% endif %}
      {% if withdrawal_url %}{% if terms_url %}&middot; {% endif %}<span style="display:inline-block; max-width:100%;">Widerrufsbelehrung:
      <a href="{{ withdrawal_url }}"
         style="color:#2563eb; -webkit-print-color-adjust:exact; print-color-adjust:exact;">{{ withdrawal_url }}</a></span>{% endif %}
      {% if (terms_url or withdrawal_url) and privacy_url %}&middot; {% endif %}{% if privacy_url %}<span style="display:inline-block; max-width:100%;">Datenschutzhinweise:
      <a href="{{ privacy_url }}"
         style="color:#2563eb; -webkit-print-color-adjust:exact; print-color-adjust:exact;">{{ privacy_url }}</a></span>{% endif %}
    </div>
    {% endif %}
    <div style="color:#aaaaaa; -webkit-print-color-adjust:exact; print-color-adjust:exact;">
      {{ owner }}{% if email %} &middot; {{ email }}{% endif %}{% if tax_number %} &middot; {{ tax_number|tax_id }}{% endif %}
      &middot; Seite <span class="pageNumber"></span> von <span class="totalPages"></span>
    </div>
  </div>
</div>
)TPL";

}  // namespace app::invoices
