#pragma once
// Product constants.

namespace app::version {

inline constexpr const char* APP_NAME = "Norvelka";
inline constexpr const char* APP_ID = "Norvelka";
inline constexpr const char* APP_VERSION = "1.86.0";

// The delivered program checks every template against its build-time digest and
// leaves out the developer preview pages; a development run does neither.
// Defined in variant.cpp, which the build switch NORVELKA_DEVELOPMENT compiles
// one way or the other; a program picks its variant when it is linked, so a
// test program can be the development variant beside a delivered build.
extern const bool DEVELOPMENT_RUN;

}  // namespace app::version
