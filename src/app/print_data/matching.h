#pragma once
// Matching of a slicer's filament slot to the shop's stored filaments: the
// stored filaments are narrowed to the material the slot's profile, parent
// profile or slicer type names (first attempt that finds any wins), then
// ranked by colour distance, vendor, the "Basic" line, the length of the
// material name and the id. Reads the filament table once per call; keeps
// no state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "sql/row.h"

namespace app::print_data {

// Normalised vendor names dropped from the front of a profile name.
inline constexpr std::array<std::string_view, 10> VENDOR_WORDS = {
    "BAMBULAB", "BAMBU", "GENERIC", "GENERISCH", "ELEGOO", "SUNLU", "POLYMAKER", "ESUN", "PRUSAMENT", "OVERTURE"};

namespace detail {
// Upper-cased (full Unicode mapping), then only A-Z and 0-9 kept; null gives "".
std::string _norm(std::optional<std::string_view> text);
}  // namespace detail

// The material part of a profile name: leading vendor words, and leading
// words that begin the vendor's own name, dropped; the rest joined by single
// blanks ("" when nothing is left).
std::string profile_material(std::optional<std::string_view> profile,
                             std::optional<std::string_view> vendor = std::nullopt);

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
namespace detail {
// The first colour of a code: leading "#" dropped, six hex digits read; null
// when they are fewer or not hexadecimal.
std::optional<Rgb> _rgb(std::optional<std::string_view> hex_code);
}  // namespace detail

// The score of one candidate, smaller is better (colour distance, vendor
// mismatch, not basic, material length, id).
using FilamentScore = std::array<std::int64_t, 5>;
// Distance used when the slot's or the candidate's colour cannot be read.
inline constexpr std::int64_t NO_COLOUR_DISTANCE = 1000000;

// The stored filament (a whole row of "filaments") that fits the slot best,
// or nullopt when no stored filament has a fitting material. Database errors
// pass on.
std::optional<sql::Row> guess_filament(sql::Connection& db, std::optional<std::string_view> hex_code,
                                       std::optional<std::string_view> typ,
                                       std::optional<std::string_view> profile = std::nullopt,
                                       std::optional<std::string_view> vendor = std::nullopt,
                                       std::optional<std::string_view> parent = std::nullopt);

// How guess_filament decided, for tests and diagnostics: the attempt that
// found candidates (1 to 6, 0 for none), the candidate ids in table order
// and their scores.
struct FilamentGuess {
  int attempt = 0;
  std::vector<std::int64_t> candidates;
  std::vector<FilamentScore> scores;
  std::optional<sql::Row> best;
};
FilamentGuess explain_guess(sql::Connection& db, std::optional<std::string_view> hex_code,
                            std::optional<std::string_view> typ, std::optional<std::string_view> profile = std::nullopt,
                            std::optional<std::string_view> vendor = std::nullopt,
                            std::optional<std::string_view> parent = std::nullopt);

}  // namespace app::print_data
