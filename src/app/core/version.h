#pragma once
// Product constants.

namespace app::version {

inline constexpr const char* APP_NAME = "Norvelka";
inline constexpr const char* APP_ID = "Norvelka";
inline constexpr const char* APP_VERSION = "1.86.0";

// The delivered program checks every template against its build-time digest and
// leaves out the developer preview pages; a development run does neither.
#if defined(NORVELKA_DEVELOPMENT) && NORVELKA_DEVELOPMENT
inline constexpr bool DEVELOPMENT_RUN = true;
#else
inline constexpr bool DEVELOPMENT_RUN = false;
#endif

}  // namespace app::version
