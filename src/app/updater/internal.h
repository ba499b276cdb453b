#pragma once
// Shared inside the updater only.

#include <string>
#include <string_view>

#include "app/updater/updater.h"

namespace app::updater {

// The update site in use: the built-in one, or the tests' replacement.
SiteOverride current_site();
// The public key text in use (tests' replacement, development override, built-in).
std::string public_key_text();

// The text without ASCII white space at both ends.
std::string trim(std::string_view text);
// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// Tests for a busy job and resets the record for a new one, in one hold of its lock.
bool _claim_job(const std::string& version);
}  // namespace app::updater
