/*
 * Reads filament slots, plates, print time and weight from a 3MF archive and turns them into a
 * record or JSON. read_print_data calls read_impl, which prefers the slice results and falls back
 * to the project settings when those results yield no filament slot. Slots from slice results are
 * then completed in place with profile names and with the parts printed from them, both looked up
 * by the filament number kept in the slot's id. XML goes through XmlDoc, whose constructor refuses
 * damaged input, and the nodes and views taken from it are valid only while it lives. An
 * Unreadable thrown anywhere on this path abandons the whole file, and read_print_data turns it
 * into nullopt.
 */
#include "app/print_data/reader.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <stdexcept>
#include <utility>

#include "app/print_data/util.h"
#include "app/print_data/zip.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/xml.h"

namespace app::print_data {
using detail::_add_profiles;

namespace {
// Declared here because read_impl calls it ahead of its definition further down.
std::optional<PrintData> _project_settings(const support::json::Value& cfg);
}  // namespace

namespace {

using support::json::Value;

const support::log::Logger& logger() {
  // A function-local static is built at the first call, so it does not depend on the order in
  // which globals are initialised.
  static const support::log::Logger instance = support::log::get_logger("app.articles");
  return instance;
}

// A broken entry or value: the whole file reads as no print project.
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// XML
//
// The slicer's XML carries no namespaces, and its elements are matched by
// their plain names: an element in a namespace (a prefix, or a default
// namespace declared with xmlns) is a different element and never matches.
// The parser is held to the well-formedness rules a conforming parser
// enforces beyond what pugixml checks itself (one root element, no text
// beside it, bound prefixes, no repeated attribute, valid characters), so
// that a damaged entry reads as damaged.

struct ElementRef {
  // Node and view both point into the parsed document, so an ElementRef must not outlive its
  // XmlDoc.
  pugi::xml_node node;
  std::string_view default_ns;  // the default namespace in scope ("" for none)
};

std::string_view own_default_ns(pugi::xml_node node, std::string_view inherited) {
  const pugi::xml_attribute a = node.attribute("xmlns");
  // A declaration on the element itself wins even when it is empty: xmlns="" cancels an inherited
  // default namespace, and the element matches by plain name again.
  return a ? std::string_view(a.value()) : inherited;
}

std::string_view prefix_of(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

// Calls enter(node, default_ns) for every element below and including `root`
// in document order, and leave(node) after its children; iterative, so deep
// nesting cannot overflow the stack.
template <typename Enter, typename Leave>
void walk_elements(pugi::xml_node root, Enter&& enter, Leave&& leave) {
  // Holds, for each level descended, the namespace that applied outside it. It is pushed on the
  // way down and restored on the way up, so a sibling inherits from the common parent and not from
  // the subtree just left.
  std::vector<std::string_view> ns_stack;
  pugi::xml_node node = root;
  std::string_view parent_ns;
  while (node) {
    const std::string_view ns = own_default_ns(node, parent_ns);
    enter(node, ns);
    pugi::xml_node child = node.first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    if (child) {
      ns_stack.push_back(parent_ns);
      parent_ns = ns;
      node = child;
      continue;
    }
    // Climbs until some ancestor has another element beside it. For a(b(c), d) the order is enter
    // a, b, c, leave c, b, enter d, leave d, a. The test for root comes before the sibling search,
    // so the walk never moves on to nodes next to root.
    for (;;) {
      leave(node);
      if (node == root) return;
      pugi::xml_node next = node.next_sibling();
      while (next && next.type() != pugi::node_element) next = next.next_sibling();
      if (next) {
        node = next;
        break;
      }
      node = node.parent();
      parent_ns = ns_stack.back();
      ns_stack.pop_back();
    }
  }
}

// The argument is unsigned so that UTF-8 bytes from 0x80 up compare as large values; as negative
// chars they would be refused.
bool allowed_xml_byte(unsigned char c) {
  return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The encoding named in the XML declaration, lower-cased; empty when none.
std::string declared_encoding(std::string_view bytes) {
  // The declaration must stand at the very start, so a byte order mark is removed before the
  // comparison with "<?xml".
  bytes = support::encoding::strip_utf8_bom(bytes);
  if (bytes.substr(0, 5) != "<?xml") return {};
  const auto end = bytes.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view decl = bytes.substr(0, end);
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  auto pos = decl.find_first_of("\"'", at);
  if (pos == std::string_view::npos) return {};
  // The value ends at the same kind of quote that opened it: encoding='Latin1' gives "latin1".
  const char quote = decl[pos];
  const auto close = decl.find(quote, pos + 1);
  if (close == std::string_view::npos) return {};
  return lower_ascii(decl.substr(pos + 1, close - pos - 1));
}

// An object that exists has passed every check: exactly one root element, no text beside it,
// bounded nesting, declared prefixes and no repeated attributes. The other methods rely on this
// and check nothing again.
class XmlDoc {
 public:
  explicit XmlDoc(std::string_view bytes) {
    pugi::xml_encoding encoding = pugi::encoding_utf8;
    // Text in UTF-16 is recognised by its byte order mark or by a zero byte next to the first "<".
    // It bypasses the byte checks below, which would refuse the zero bytes that ASCII characters
    // carry in that encoding.
    const bool utf16 = bytes.size() >= 2 &&
                       ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF') ||
                        (bytes[0] == '\0' && bytes[1] == '<') || (bytes[0] == '<' && bytes[1] == '\0'));
    if (utf16) {
      encoding = pugi::encoding_auto;
    } else {
      // Latin-1 text is exempt from the UTF-8 test because its bytes above 0x7F rarely form valid
      // UTF-8. Any other declared name changes nothing: the bytes must then be valid UTF-8. The
      // control character test applies in both cases.
      const std::string declared = declared_encoding(bytes);
      if (declared == "iso-8859-1" || declared == "latin1" || declared == "latin-1") {
        encoding = pugi::encoding_latin1;
      } else if (!support::encoding::is_valid_utf8(bytes)) {
        throw Unreadable("XML ist kein gueltiges UTF-8");
      }
      for (char c : bytes) {
        if (!allowed_xml_byte(static_cast<unsigned char>(c))) throw Unreadable("XML enthaelt Steuerzeichen");
      }
    }
    // With parse_fragment pugixml accepts a missing root and text at the top level, which leaves
    // both decisions to the loop below. Blanks and line breaks around the root do no harm, since
    // parse_default does not keep text made only of white space.
    const pugi::xml_parse_result result =
        doc_.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_fragment, encoding);
    if (!result) throw Unreadable(std::string("XML nicht wohlgeformt: ") + result.description());
    for (pugi::xml_node n : doc_.children()) {
      if (n.type() == pugi::node_element) {
        if (root_) throw Unreadable("XML mit mehr als einem Wurzelelement");
        root_ = n;
      } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        throw Unreadable("XML mit Text ausserhalb des Wurzelelements");
      }
    }
    if (!root_) throw Unreadable("XML ohne Wurzelelement");
    if (support::xml::nested_deeper_than(root_)) throw Unreadable("XML zu tief verschachtelt");
    check_namespaces();
  }

  pugi::xml_node root() const { return root_; }

  // Every element named `tag` without namespace, at any depth (the root
  // included), in document order.
  std::vector<ElementRef> all(const char* tag) const {
    std::vector<ElementRef> out;
    walk_elements(
        root_,
        [&](pugi::xml_node n, std::string_view ns) {
          // Name and namespace must both fit. A prefixed element fails on its name, because name()
          // includes the prefix; under a root with xmlns="x" plain names fail too, unless an
          // element resets the default namespace.
          if (ns.empty() && std::strcmp(n.name(), tag) == 0) out.push_back({n, ns});
        },
        [](pugi::xml_node) {});
    return out;
  }

 private:
  // Prefixes must be declared and attributes unique by expanded name.
  void check_namespaces() const {
    // bindings lists the prefixes in scope with the innermost last, and marks remembers its length
    // before each open element. expanded is a buffer reused for the attributes of one element at a
    // time.
    std::vector<std::pair<std::string_view, std::string_view>> bindings;
    std::vector<std::size_t> marks;
    std::vector<std::pair<std::string_view, std::string_view>> expanded;
    auto resolve = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
      // Searching from the back lets an inner declaration of a prefix hide an outer one. The
      // prefix "xml" is bound by the standard and needs no declaration.
      for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
        if (it->first == prefix) return it->second;
      }
      return std::nullopt;
    };
    walk_elements(
        root_,
        [&](pugi::xml_node n, std::string_view) {
          marks.push_back(bindings.size());
          // Declarations are collected before any prefix is resolved, because an element may use a
          // prefix that it declares itself, whatever the order of its attributes.
          for (pugi::xml_attribute a : n.attributes()) {
            const std::string_view name = a.name();
            if (name.substr(0, 6) == "xmlns:") bindings.emplace_back(name.substr(6), a.value());
          }
          const std::string_view element_prefix = prefix_of(n.name());
          if (!element_prefix.empty() && !resolve(element_prefix)) throw Unreadable("XML mit unbekanntem Praefix");
          expanded.clear();
          for (pugi::xml_attribute a : n.attributes()) {
            const std::string_view name = a.name();
            if (name == "xmlns" || name.substr(0, 6) == "xmlns:") {
              // Declarations take part in the comparison under a marker of their own, so declaring
              // the same prefix twice on one element is found as well.
              expanded.emplace_back("xmlns", name);
            } else if (const std::string_view p = prefix_of(name); !p.empty()) {
              const auto uri = resolve(p);
              if (!uri) throw Unreadable("XML mit unbekanntem Praefix");
              // The namespace replaces the prefix: with a and b bound to the same URI, a:x and b:x
              // are the same attribute and count as repeated.
              expanded.emplace_back(*uri, name.substr(p.size() + 1));
            } else {
              // A default namespace does not extend to attributes, so an unprefixed one is entered
              // without any.
              expanded.emplace_back(std::string_view(), name);
            }
          }
          if (expanded.size() > 1) {
            // Sorting puts equal pairs side by side, which lets one pass over neighbours find
            // every repetition.
            std::sort(expanded.begin(), expanded.end());
            if (std::adjacent_find(expanded.begin(), expanded.end()) != expanded.end()) {
              throw Unreadable("XML mit doppeltem Attribut");
            }
          }
        },
        [&](pugi::xml_node) {
          // Drops the prefixes this element declared, so they are unknown to its following
          // siblings. This works because walk_elements calls leave once for each enter, innermost
          // first.
          bindings.resize(marks.back());
          marks.pop_back();
        });
  }

  pugi::xml_document doc_;
  pugi::xml_node root_;
};

// Direct children named `tag` without namespace.
std::vector<pugi::xml_node> children(const ElementRef& parent, const char* tag) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : parent.node.children()) {
    if (c.type() != pugi::node_element || std::strcmp(c.name(), tag) != 0) continue;
    // The child inherits the scope stored in parent, so the ElementRef passed in must carry the
    // right default namespace; child_ref builds one for the next level down.
    if (own_default_ns(c, parent.default_ns).empty()) out.push_back(c);
  }
  return out;
}

ElementRef child_ref(const ElementRef& parent, pugi::xml_node child) {
  return {child, own_default_ns(child, parent.default_ns)};
}

std::optional<std::string> attr(pugi::xml_node n, const char* name) {
  const pugi::xml_attribute a = n.attribute(name);
  // An absent attribute gives nullopt and an empty one gives "", a difference that callers use.
  if (!a) return std::nullopt;
  return std::string(a.value());
}

// The value of the direct "metadata" child with this key (a later one wins);
// nullopt when there is none, or when it has no value.
std::optional<std::string> meta(const ElementRef& element, const char* key) {
  pugi::xml_node found;
  for (pugi::xml_node c : element.node.children()) {
    if (c.type() != pugi::node_element || std::strcmp(c.name(), "metadata") != 0) continue;
    if (!own_default_ns(c, element.default_ns).empty()) continue;
    const pugi::xml_attribute k = c.attribute("key");
    if (k && std::strcmp(k.value(), key) == 0) found = c;
  }
  return found ? attr(found, "value") : std::nullopt;
}

// A filament or extruder number: decimal integer text; anything else makes
// the file unreadable.
std::int64_t integer_text(std::string_view text) {
  const auto v = support::parse_int(text);
  if (!v) throw Unreadable("keine ganze Zahl: " + std::string(text));
  return *v;
}

double rounded(double x, int digits) {
  return support::round_to(x, digits);
}

// ---------------------------------------------------------------------------
// Slice results

struct SliceInfo {
  PrintData data;
  // Kept next to the record for add_usage, which falls back to it when the model settings assign
  // no extruders.
  std::vector<PlateObjects> plate_objects;
};

SliceInfo slice_info(const XmlDoc& doc) {
  double total_seconds = 0.0;
  double total_weight = 0.0;
  struct Acc {
    double grams = 0.0;
    std::optional<std::string> hex;
    std::optional<std::string> type;
  };
  // Keyed by filament number across all plates. The ascending order of the map sets the slot
  // numbers later: filaments 5 and 2 become slot 1 with id 2 and slot 2 with id 5.
  std::map<std::int64_t, Acc> slots;
  SliceInfo out;
  std::int64_t position = 0;
  for (const ElementRef& plate : doc.all("plate")) {
    ++position;
    PlateObjects objects;
    for (pugi::xml_node o : children(plate, "object")) {
      // Only the exact text "true" leaves an object out; one without the attribute stays. An
      // object without a name is kept as a null entry.
      if (attr(o, "skipped") == std::optional<std::string>("true")) continue;
      objects.names.push_back(attr(o, "name"));
    }
    const auto filaments = children(plate, "filament");
    std::vector<std::int64_t> numbers;
    for (pugi::xml_node f : filaments) {
      const auto id = attr(f, "id");
      // A missing or empty id counts as filament 0, while any other text that is not a whole
      // number makes the file unreadable.
      numbers.push_back(id && !id->empty() ? integer_text(*id) : 0);
    }
    objects.filaments = numbers;
    out.plate_objects.push_back(std::move(objects));

    const double seconds = attribute_number(meta(plate, "prediction"));
    const double weight = attribute_number(meta(plate, "weight"));
    double plate_grams = 0.0;
    for (std::size_t i = 0; i < filaments.size(); ++i) {
      auto [it, inserted] = slots.try_emplace(numbers[i]);
      // Colour and type come from the first filament element with this number; later ones only add
      // their grams.
      if (inserted) {
        it->second.hex = attr(filaments[i], "color");
        it->second.type = attr(filaments[i], "type");
      }
      const auto used = attr(filaments[i], "used_g");
      const double g = attribute_number(used ? std::optional<std::string_view>(*used) : std::nullopt);
      it->second.grams += g;
      plate_grams += g;
    }
    total_seconds += seconds;
    total_weight += weight;

    PrintPlate record;
    const auto index_text = meta(plate, "index");
    const double index = attribute_number(index_text ? std::optional<std::string_view>(*index_text) : std::nullopt);
    // A whole-number index beyond 64 bits counts as missing.
    record.plate = position;
    // The index is cut to a whole number, so "2.7" gives plate 2. A missing, unreadable or zero
    // index leaves the position in the file. The bound lies just below 2^63, about 9.22e18, which
    // keeps the cast within range.
    if (index != 0.0 && std::fabs(std::trunc(index)) < 9.2e18)
      record.plate = static_cast<std::int64_t>(std::trunc(index));
    record.hours = rounded(seconds / 3600.0, 2);
    // The plate's own weight stands in when its filaments add up to zero, for example when none of
    // them states used_g.
    record.grams = rounded(plate_grams != 0.0 ? plate_grams : weight, 1);
    out.data.plates.push_back(record);
  }
  std::int64_t n = 0;
  for (auto& [number, acc] : slots) {
    PrintSlot slot;
    slot.slot = ++n;
    slot.grams = rounded(acc.grams, 1);
    slot.hex = std::move(acc.hex);
    slot.type = std::move(acc.type);
    slot.id = number;
    out.data.filaments.push_back(std::move(slot));
  }
  // A weight without any filament element still gives one slot, with neither id nor colour. Since
  // the list is then not empty, read_impl stays with the slice results.
  if (out.data.filaments.empty() && total_weight != 0.0) {
    PrintSlot slot;
    slot.slot = 1;
    slot.grams = rounded(total_weight, 1);
    out.data.filaments.push_back(std::move(slot));
  }
  // Rounded from the summed seconds, not from the rounded plate hours: three plates of 100 seconds
  // show 0.03 each, but the total is 0.08.
  out.data.hours = rounded(total_seconds / 3600.0, 2);
  out.data.source = std::string(SOURCE_SLICE);
  return out;
}

// ---------------------------------------------------------------------------
// Part usage

void add_usage(std::vector<PrintSlot>& filaments, const XmlDoc* model, const std::vector<PlateObjects>& plate_objects) {
  // extruders maps a filament number to the objects printed with it. names also takes objects
  // without an extruder, because they too influence which common prefix short_part_names removes.
  std::map<std::int64_t, std::vector<std::optional<std::string>>> extruders;
  std::vector<std::optional<std::string>> names;
  if (model) {
    for (const ElementRef& object : model->all("object")) {
      std::string name = meta(object, "name").value_or(std::string());
      names.emplace_back(name);
      // A set, so an object with several parts on the same extruder is listed there once. The
      // object's own extruder and those of its parts count alike.
      std::set<std::optional<std::string>> values;
      values.insert(meta(object, "extruder"));
      for (pugi::xml_node part : children(object, "part")) values.insert(meta(child_ref(object, part), "extruder"));
      for (const auto& v : values) {
        if (!v || v->empty() || *v == "0") continue;
        extruders[integer_text(*v)].emplace_back(name);
      }
    }
  }
  // The fallback knows only what shares a plate: with objects A and B and filaments 1 and 2 on it,
  // both filaments are credited with both objects.
  if (extruders.empty()) {
    for (const PlateObjects& plate : plate_objects) {
      for (const auto& name : plate.names) {
        names.push_back(name);
        for (std::int64_t f : plate.filaments) extruders[f].push_back(name);
      }
    }
  }
  if (extruders.empty()) return;

  // Distinct names in order of first appearance (null once, like any name).
  std::vector<std::optional<std::string>> distinct;
  // Maps each name to its index in distinct. short_part_names keeps length and order, so the same
  // index finds the short form in shorts.
  std::unordered_map<std::string, std::size_t> position_of;
  std::optional<std::size_t> null_position;
  for (const auto& n : names) {
    if (!n) {
      if (!null_position) {
        null_position = distinct.size();
        distinct.push_back(n);
      }
    } else if (position_of.emplace(*n, distinct.size()).second) {
      distinct.push_back(n);
    }
  }
  const std::vector<std::string> shorts = short_part_names(distinct);

  for (PrintSlot& slot : filaments) {
    // A slot without id is looked up under 0, the number slice_info gives to a filament whose id
    // is missing or empty.
    const std::int64_t key = slot.id.value_or(0);
    const auto it = extruders.find(key);
    if (it == extruders.end()) continue;
    std::vector<std::string> parts;
    std::unordered_set<std::string> used;
    for (const auto& name : it->second) {
      if (!name || name->empty()) continue;
      // The lookup cannot fail, because every name put into extruders was also put into names.
      const std::string& short_name = shorts[position_of.at(*name)];
      // A name made only of an extension, such as ".stl", shortens to nothing and is shown in full
      // instead.
      const std::string& part = short_name.empty() ? *name : short_name;
      // Repeats are removed after shortening, since "Lid.stl" and "Lid.step" both become "Lid".
      if (used.insert(part).second) parts.push_back(part);
    }
    // When no object here has a name, usage stays unset and to_json leaves the key out.
    if (parts.empty()) continue;
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) text += ", ";
      text += parts[i];
    }
    if (util::char_count(text) > USAGE_MAX_CHARS) text = util::first_chars(text, USAGE_MAX_CHARS - 3) + "\u2026";
    slot.usage = std::move(text);
  }
}

// ---------------------------------------------------------------------------
// Reading the archive

std::optional<PrintData> read_impl(const std::filesystem::path& path) {
  auto archive = zip::Archive::open(path);
  if (!archive) throw Unreadable("keine ZIP-Datei");
  std::map<std::string, std::size_t> by_lower_name;
  for (std::size_t i = 0; i < archive->names().size(); ++i) {
    // Lower-cased keys make the lookups below independent of letter case.
    by_lower_name[support::text::lower(archive->names()[i])] = i;  // a later entry wins
  }
  // Tells two cases apart: an absent entry gives nullopt and allows a fallback, while an entry
  // that exists but cannot be read ends the whole reading.
  auto entry = [&](const char* name) -> std::optional<std::string> {
    const auto it = by_lower_name.find(name);
    if (it == by_lower_name.end()) return std::nullopt;
    auto data = archive->read(it->second);
    if (!data) throw Unreadable(std::string("Eintrag beschaedigt oder zu gross: ") + name);
    return data;
  };

  // Read first because both routes need them: the slice results for profile names, the fallback
  // for its slots. Settings that cannot be parsed therefore make a sliced file unreadable too.
  Value settings = Value::object();
  if (const auto bytes = entry("metadata/project_settings.config")) {
    const auto text = support::encoding::decode_utf8(*bytes, true);
    if (!text) throw Unreadable("Projekteinstellungen sind kein UTF-8");
    try {
      settings = support::json::parse(*text);
    } catch (const support::json::ParseError& e) {
      throw Unreadable(std::string("Projekteinstellungen sind kein JSON: ") + e.what());
    }
  }
  // Only an object holds settings; any other JSON value counts as none,
  // an empty one as well as a list or a number.
  if (!settings.is_object()) settings = Value::object();

  if (const auto slice = entry("metadata/slice_info.config")) {
    const XmlDoc doc(*slice);
    SliceInfo info = slice_info(doc);
    if (!info.data.filaments.empty()) {
      // This and add_usage look up by slot id, so both must run after slice_info has filled the
      // slots.
      _add_profiles(info.data.filaments, settings);
      std::optional<XmlDoc> model;
      if (const auto model_bytes = entry("metadata/model_settings.config")) model.emplace(*model_bytes);
      add_usage(info.data.filaments, model ? &*model : nullptr, info.plate_objects);
      // The explicit move avoids a copy, because returning a member of a local object does not
      // move by itself.
      return std::move(info.data);
    }
  }
  if (settings.empty()) return std::nullopt;
  auto project = _project_settings(settings);
  if (!project) return std::nullopt;
  if (const auto model_bytes = entry("metadata/model_settings.config")) {
    const XmlDoc model(*model_bytes);
    // Here the model settings supply only the number of plates: three plate elements give plates
    // 1, 2 and 3 without hours or grams.
    const std::size_t n = model.all("plate").size();
    project->plates.clear();
    for (std::size_t i = 1; i <= n; ++i)
      project->plates.push_back({static_cast<std::int64_t>(i), std::nullopt, std::nullopt});
  }
  return project;
}

// An absent value becomes JSON null, so the key itself stays in the output.
Value opt(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}
Value opt(const std::optional<double>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------

double attribute_number(std::optional<std::string_view> value) {
  if (!value || value->empty()) return 0.0;
  const auto v = support::parse_float(*value);
  // Text that is no number, as well as infinity and NaN, counts as 0, so a single bad attribute
  // cannot spoil the sums over filaments and plates.
  if (!v || !std::isfinite(*v)) return 0.0;
  return *v;
}

namespace {
// The project record from the project settings, or nullopt when the settings
// name no filament colours.
std::optional<PrintData> _project_settings(const Value& cfg) {
  if (!cfg.is_object()) return std::nullopt;
  auto value_or_empty = [&](const char* key) -> Value {
    const auto it = cfg.find(key);
    // A missing key and a value that util::truthy rejects both read as an empty list.
    if (it == cfg.end() || !util::truthy(*it)) return Value::array();
    return *it;
  };
  const Value colours = value_or_empty("filament_colour");
  Value types = value_or_empty("filament_type");
  if (!colours.is_array() || colours.empty()) return std::nullopt;
  // A type list that is no list names no types.
  if (!types.is_array()) types = Value::array();
  PrintData out;
  // The colours decide how many slots there are. With three colours and two types the third slot
  // has no type, and surplus types are ignored. No id is set, since position is all that is known
  // here.
  for (std::size_t i = 0; i < colours.size(); ++i) {
    PrintSlot slot;
    slot.slot = static_cast<std::int64_t>(i + 1);
    slot.hex = util::text_or_null(colours[i]);
    if (i < types.size()) slot.type = util::text_or_null(types[i]);
    out.filaments.push_back(std::move(slot));
  }
  out.source = std::string(SOURCE_PROJECT);
  return out;
}
}  // namespace

std::optional<std::string> at(const Value& values, std::int64_t i) {
  // An index outside the list is an ordinary case and gives nullopt, because the lists may be
  // shorter than the filament numbers suggest.
  if (!values.is_array() || i < 0 || static_cast<std::uint64_t>(i) >= values.size()) return std::nullopt;
  const Value& entry = values[static_cast<std::size_t>(i)];
  if (!util::truthy(entry)) return std::nullopt;
  const std::string text = util::json_text(entry);
  // Everything from the first "@" on is dropped, then surrounding blanks: "PLA Basic @0.4 nozzle"
  // becomes "PLA Basic". Without an "@" the whole text is kept.
  return std::string(support::text::strip(std::string_view(text).substr(0, text.find('@'))));
}

namespace detail {
void _add_profiles(std::vector<PrintSlot>& filaments, const Value& settings) {
  auto value_or_empty = [&](const char* key) -> Value {
    if (!settings.is_object()) return Value::array();
    const auto it = settings.find(key);
    if (it == settings.end() || !util::truthy(*it)) return Value::array();
    return *it;
  };
  const Value names = value_or_empty("filament_settings_id");
  Value parents = value_or_empty("inherits_group");
  const Value vendors = value_or_empty("filament_vendor");
  // Some slicer versions frame the parent list with the process and the
  // printer profile; those two entries are dropped.
  if (parents.is_array() && names.is_array() && parents.size() == names.size() + 2) {
    Value inner = Value::array();
    // Keeps the middle part only: with two names and the parents p, a, b, q, the entries a and b
    // remain and line up with the names again.
    for (std::size_t i = 1; i + 1 < parents.size(); ++i) inner.push_back(parents[i]);
    parents = std::move(inner);
  }
  for (PrintSlot& slot : filaments) {
    // The lists are indexed by filament number minus one, and slot numbers close the gaps between
    // used filaments. Slot 2 with id 5 must therefore read index 4, not 1. The slot number serves
    // only when the id is missing or 0.
    const std::int64_t index = (slot.id && *slot.id != 0 ? *slot.id : slot.slot) - 1;
    slot.profile = at(names, index);
    slot.parent = at(parents, index);
    slot.vendor = at(vendors, index);
    // Set even when all three lookups found nothing; to_json then writes the three keys as null
    // instead of omitting them.
    slot.has_profile = true;
  }
}
}  // namespace detail

std::vector<std::string> short_part_names(const std::vector<std::optional<std::string>>& names) {
  static constexpr std::string_view extensions[] = {".stl", ".step", ".stp", ".obj", ".3mf"};
  // Holds one entry per input, empty ones included, so that the result lines up with names by
  // index, as add_usage requires.
  std::vector<std::u32string> cleaned;
  cleaned.reserve(names.size());
  for (const auto& name : names) {
    std::string_view n = name ? std::string_view(*name) : std::string_view();
    // Text from the first "^" on is no part of the name: "Lid^2" becomes "Lid".
    n = support::text::strip(n.substr(0, n.find('^')));
    std::u32string u = util::to_u32(n);
    for (std::string_view ext : extensions) {
      if (util::ci_ends_with(u, ext)) {
        // The extensions are ASCII, so their byte length equals the number of code points to
        // remove. Only one is removed: "Lid.stl.3mf" becomes "Lid.stl".
        u.resize(u.size() - ext.size());
        break;
      }
    }
    // Stripped a second time, because removing the extension can expose a blank, as in "Lid .stl".
    cleaned.push_back(util::to_u32(support::text::strip(util::to_utf8(u))));
  }
  // Points into cleaned, which must not grow or change from here on.
  std::vector<const std::u32string*> present;
  std::set<std::u32string> different;
  for (const auto& c : cleaned) {
    if (!c.empty()) {
      present.push_back(&c);
      different.insert(c);
    }
  }
  std::size_t cut = 0;
  // With a single distinct name the whole name would be the common prefix, and "Box - Lid" would
  // lose "Box" although there is nothing to tell it apart from.
  if (different.size() >= 2) {
    std::u32string_view prefix = *present.front();
    for (const auto* p : present) {
      std::size_t k = 0;
      while (k < prefix.size() && k < p->size() && prefix[k] == (*p)[k]) ++k;
      prefix = prefix.substr(0, k);
    }
    // Cutting only after the last " - " in the common prefix keeps words whole: "Box - Lid" and
    // "Box - Leg" share "Box - L", the cut falls at 6, and "Lid" and "Leg" remain.
    const auto sep = prefix.rfind(U" - ");
    if (sep != std::u32string_view::npos) cut = sep + 3;
    if (cut > 0) {
      for (const auto* p : present) {
        // If the cut would leave one name empty, no name is cut at all.
        if (p->size() <= cut) cut = 0;
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(cleaned.size());
  for (const auto& c : cleaned) out.push_back(util::to_utf8(cut > 0 && !c.empty() ? c.substr(cut) : c));
  return out;
}

namespace detail {
void _add_usage(std::vector<PrintSlot>& filaments, const std::optional<std::string>& model_xml,
                const std::vector<PlateObjects>& plate_objects) {
  try {
    std::optional<XmlDoc> model;
    if (model_xml) model.emplace(*model_xml);
    add_usage(filaments, model ? &*model : nullptr, plate_objects);
  } catch (const Unreadable& e) {
    // Unreadable is local to this source, so callers get a standard exception type with the same
    // message.
    throw std::invalid_argument(e.what());
  }
}
}  // namespace detail

std::optional<PrintData> read_print_data(const std::filesystem::path& path) {
  try {
    // Running out of memory says nothing about the file and is passed on; its handler must come
    // first, because bad_alloc is itself a std::exception. Any other exception is logged and reads
    // as a file without print data.
    return read_impl(path);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    logger().debug("3MF ohne Druckdaten: " + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

support::Outcome<> check_print_data(const std::optional<PrintData>& data) {
  // Absence is tested first, since the next check looks into the record. Data from the project
  // settings alone is refused with a message of its own.
  if (!data) return support::Outcome<>::refused(std::string(NO_SLICER_DATA));
  if (data->source != SOURCE_SLICE) return support::Outcome<>::refused(std::string(NOT_SLICED));
  return support::Outcome<>::ok({});
}

Value to_json(const PrintPlate& plate) {
  Value v = Value::object();
  v["plate"] = plate.plate;
  v["hours"] = opt(plate.hours);
  v["grams"] = opt(plate.grams);
  return v;
}

Value to_json(const PrintSlot& slot) {
  Value v = Value::object();
  v["slot"] = slot.slot;
  v["grams"] = opt(slot.grams);
  v["hex"] = opt(slot.hex);
  v["type"] = opt(slot.type);
  // id, the profile group and usage appear only when they were set, whereas grams, hex and type
  // are written in every case, as null if unknown.
  if (slot.id) v["id"] = *slot.id;
  if (slot.has_profile) {
    v["profile"] = opt(slot.profile);
    v["parent"] = opt(slot.parent);
    v["vendor"] = opt(slot.vendor);
  }
  if (slot.usage) v["usage"] = *slot.usage;
  return v;
}

Value to_json(const PrintData& data) {
  Value v = Value::object();
  v["hours"] = opt(data.hours);
  Value slots = Value::array();
  // The order of the slots and plates is carried over unchanged into the JSON arrays.
  for (const auto& s : data.filaments) slots.push_back(to_json(s));
  v["filaments"] = std::move(slots);
  Value plates = Value::array();
  for (const auto& p : data.plates) plates.push_back(to_json(p));
  v["plates"] = std::move(plates);
  v["source"] = data.source;
  return v;
}

}  // namespace app::print_data
