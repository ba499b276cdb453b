#pragma once
// Bounds on XML read from outside (the project files of slicers): how deep
// its elements may nest.

#include <cstddef>

#include <pugixml.hpp>

namespace support::xml {

// The deepest nesting of elements a document from outside may have; the
// root element is depth 1. The slicers' files stay far below it.
inline constexpr std::size_t MAX_DEPTH = 64;

// Whether the elements below and including `root` nest deeper than
// `max_depth`. Walks the tree without recursion, so even a document nested
// a hundred thousand deep is measured without running out of stack.
bool nested_deeper_than(const pugi::xml_node& root, std::size_t max_depth = MAX_DEPTH);

}  // namespace support::xml
