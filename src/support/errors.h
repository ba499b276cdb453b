#pragma once
// The one base of errors that reach the user. The message is a finished German
// sentence; callers flash it or answer {"ok": false, "error": message}.

#include <stdexcept>
#include <string>

namespace support {

class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& message) : std::runtime_error(message) {}
  explicit UserError(const char* message) : std::runtime_error(message) {}
};

}  // namespace support
