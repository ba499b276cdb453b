#include "app/invoices/templates.h"

namespace app::invoices {

// The texts are kept byte for byte: a tag opening with "{%-" eats the line
// break before it, every other line break shows as a blank in the mail.
// The page footer prints the legal links as their addresses: paper cannot
// be clicked, so a word like "Link" would tell the reader nothing. Each
// entry wraps to the next line as a whole, so that an address is not broken
// at one of its hyphens, which a reader would take for a break of the line.

const std::string INVOICE_EMAIL_TEMPLATE = R"TPL(
{{ w.hallo }} {{ customer_name }},<br><br>
{% if open_until %}vielen Dank für {{ w.deine }} Bestellung! Anbei {{ 'erhalten Sie' if sie else 'erhältst du' }} die Rechnung {{ invoice_number }} zu {{ w.deinem }} Auftrag.<br><br>
Bitte {{ 'zahlen Sie' if sie else 'zahle' }} den Betrag bis zum {{ open_until }}{% if payment_html %} {{ payment_sentence }} &ndash; {{ pay_where[0]|lower ~ pay_where[1:] }} {{ w.findest }} in der Rechnung{% endif %}.<br><br>
{%- else %}vielen Dank für {{ w.deine }} Bestellung und die Zahlung! Anbei {{ 'erhalten Sie' if sie else 'erhältst du' }} die Rechnung {{ invoice_number }} zu {{ w.deinem }} Auftrag.<br><br>{% endif %}
{% if follow_up %}{{ 'Wir melden uns' if wir else 'Ich melde mich' }} wieder, sobald {{ w.deine }} Bestellung {{ follow_up }}.<br><br>
{% endif %}Bei Fragen dazu {{ 'antworten Sie' if sie else 'antworte' }} gerne einfach auf diese E-Mail.<br><br>
{{ signature }}
)TPL";

const std::map<std::string, std::string, std::less<>> WITHDRAWAL_CREDIT_NOTE_EMAIL_TEMPLATES = {
    {"not_shipped", R"TPL(
{{ w.hallo }} {{ customer_name }},<br><br>
{{ 'wir bestätigen' if wir else 'ich bestätige' }} den Eingang {{ w.deines }} Widerrufs zu Auftrag {{ order_label }}.<br><br>
Da die Ware noch nicht versandt wurde, {{ 'haben wir' if wir else 'habe ich' }} den Auftrag aufgehoben.
{% if unpaid %}Da noch nicht bezahlt wurde, ist die Rechnung damit aufgehoben – es entstehen {{ w.dir }} keine Kosten.<br><br>
{%- else %}Den Betrag von {{ erstattung_betrag }} € {{ 'erstatten wir' if wir else 'erstatte ich' }} {{ w.dir }} über das
Zahlungsmittel, das {{ w.du }} für die Bestellung verwendet {{ 'haben' if sie else 'hast' }}.<br><br>{% endif %}
Die Korrekturrechnung {{ w.findest }} im Anhang.<br><br>
{{ signature }}
)TPL"},
    {"finalize", R"TPL(
{{ w.hallo }} {{ customer_name }},<br><br>
die Rückabwicklung {{ w.deines }} Widerrufs zu Auftrag {{ order_label }} ist
abgeschlossen.<br><br>
{% if unpaid %}Da noch nicht bezahlt wurde, ist die Rechnung damit aufgehoben – es entstehen {{ w.dir }} keine Kosten.<br><br>
{%- else %}{{ 'Wir haben' if wir else 'Ich habe' }} {{ erstattung_betrag }} € über das ursprünglich verwendete
Zahlungsmittel erstattet. Je nach Zahlungsdienstleister oder Bank kann
die Erstattung einige Werktage dauern.<br><br>{% endif %}
Die Korrekturrechnung {{ w.findest }} im Anhang.<br><br>
{{ signature }}
)TPL"},
};

const std::string SET_ASIDE_CREDIT_NOTE_EMAIL_TEMPLATE = R"TPL(
{{ w.hallo }} {{ customer_name }},<br><br>
die Rechnung {{ invoice_number }} ist mit der Korrekturrechnung {{ credit_note_number }} aufgehoben, die {{ w.du }} im Anhang {{ w.findest }}.
{% if refunded %}Den bereits gezahlten Betrag von {{ refunded }} € {{ 'erstatten wir' if wir else 'erstatte ich' }} {{ w.dir }}.<br><br>
{%- else %}Es entstehen {{ w.dir }} daraus keine Kosten.<br><br>{% endif %}
Bei Fragen dazu {{ 'antworten Sie' if sie else 'antworte' }} gerne einfach auf diese E-Mail.<br><br>
{{ signature }}
)TPL";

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
