#include "app/settings/wizard_handback.h"

#include "web/context.h"

namespace app::settings::wizard {

namespace {

constexpr std::string_view WIZARD_PREFIX = "/einrichtung/";

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, in UTF-8 the
// byte 0xC2 followed by 0x80 to 0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool is_wizard_address(std::string_view value) {
  if (!value.starts_with(WIZARD_PREFIX)) return false;
  if (value.find("//") != std::string_view::npos) return false;
  if (value.find('\\') != std::string_view::npos) return false;
  return !has_control_character(value);
}

void keep_own_response() {
  if (web::has_app_context()) web::g().pop(WIZARD_FLASHES);
}

}  // namespace app::settings::wizard
