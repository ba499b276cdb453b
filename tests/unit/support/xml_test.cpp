// The depth bound of XML from outside, measured without recursion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xml.h"

namespace {

// Builds XML with a chosen nesting and checks that nested_deeper_than reports a tree only when its
// deepest element lies past the given bound. The helpers vary depth and width separately, and each
// table row is parsed by pugixml and measured twice, from the root element and from the document
// node.
std::string nested(std::size_t depth, const std::string& inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<e a=\"1\">";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

std::string many_siblings(std::size_t count) {
  std::string text = "<r>";
  for (std::size_t i = 0; i < count; ++i) text += "<s/>";
  return text + "</r>";
}

TEST(XmlDepth, ElementsPastTheBoundAreFound) {
  constexpr std::size_t bound = support::xml::MAX_DEPTH;
  struct Case {
    const char* label;
    std::string xml;
    std::size_t max_depth;
    bool too_deep;
  };
  // The outermost element counts as level one. In the two branch rows, r is one level and b
  // another: r, b and bound - 1 nested elements give bound + 1, while r directly around bound - 1
  // stays at bound.
  const std::vector<Case> cases = {
      {"one element", "<e/>", bound, false},
      {"at the bound", nested(bound), bound, false},
      {"one over", nested(bound + 1), bound, true},
      {"text and comments are no level", nested(bound, "text<!-- c --><![CDATA[x]]>"), bound, false},
      {"deep branch after a shallow one", "<r><a/><b>" + nested(bound - 1) + "</b></r>", bound, true},
      {"deep branch before siblings", "<r>" + nested(bound - 1) + "<a/><b><c/></b></r>", bound, false},
      {"many siblings in one level", many_siblings(20000), 2, false},
      {"100,000 deep", nested(100000), bound, true},
      {"a smaller bound", nested(3), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(c.xml.data(), c.xml.size(), pugi::parse_default));
    EXPECT_EQ(support::xml::nested_deeper_than(doc.document_element(), c.max_depth), c.too_deep);
    // The document node itself is no level.
    EXPECT_EQ(support::xml::nested_deeper_than(doc, c.max_depth), c.too_deep);
  }
  // An empty node handle has no levels, so it is not too deep under the default bound.
  EXPECT_FALSE(support::xml::nested_deeper_than(pugi::xml_node()));
}

}  // namespace
