#pragma once
// A refused form of the settings page is shown once more as it was typed:
// the refusing save hands the typed values back, the view keeps them for the
// asker until the page is shown next, and that showing takes all of them out
// (each is shown once, whether its section is looked at or not) and hands
// each to the section that shows it.

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace app::settings {

// The forms whose refused post comes back as typed.
enum class DraftForm { company, shipping, mail, storno, payment_methods };
inline constexpr std::array<DraftForm, 5> DRAFT_FORMS{DraftForm::company, DraftForm::shipping, DraftForm::mail,
                                                      DraftForm::storno, DraftForm::payment_methods};

// The name a form's typed values are kept under between the refused post and
// the next showing of the page.
constexpr std::string_view draft_key(DraftForm form) {
  switch (form) {
    case DraftForm::company:
      return "company_draft";
    case DraftForm::shipping:
      return "shipping_form_draft";
    case DraftForm::mail:
      return "mail_draft";
    case DraftForm::storno:
      return "storno_draft";
    case DraftForm::payment_methods:
      return "payment_methods_draft";
  }
  return "";
}

// The typed values of refused posts, one entry per form; null where none waits.
class Drafts {
 public:
  const nlohmann::json& of(DraftForm form) const { return fields_[static_cast<std::size_t>(form)]; }
  void set(DraftForm form, nlohmann::json fields) { fields_[static_cast<std::size_t>(form)] = std::move(fields); }

 private:
  std::array<nlohmann::json, DRAFT_FORMS.size()> fields_;
};

}  // namespace app::settings
