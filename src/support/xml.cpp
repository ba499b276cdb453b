#include "support/xml.h"

namespace support::xml {

bool nested_deeper_than(const pugi::xml_node& root, std::size_t max_depth) {
  if (!root) return false;
  // Only elements count: a document node itself is no level.
  std::size_t depth = root.type() == pugi::node_element ? 1 : 0;
  if (depth > max_depth) return true;
  pugi::xml_node node = root;
  for (;;) {
    pugi::xml_node child = node.first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    if (child) {
      node = child;
      if (++depth > max_depth) return true;
      continue;
    }
    // Up until a later sibling element, or back at the start.
    for (;;) {
      if (node == root) return false;
      pugi::xml_node next = node.next_sibling();
      while (next && next.type() != pugi::node_element) next = next.next_sibling();
      if (next) {
        node = next;
        break;
      }
      node = node.parent();
      --depth;
    }
  }
}

}  // namespace support::xml
