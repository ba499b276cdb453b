/*
 * Turns a sliced 3MF archive into a PrintSummary and the summary into JSON. read_3mf lists the
 * entry names, unpacks the slice information through read_entry, picks a plate picture and hands
 * the parsed XML to count_plates, which fills in plates and objects. read_entry reports failure by
 * throwing Unreadable, which read_3mf turns into nullopt, so a damaged picture discards the whole
 * summary too. print_info_for_items tries the project files of a part in order until read_3mf
 * accepts one.
 */
#include "app/print_files.h"

#include <algorithm>
#include <memory>
#include <pugixml.hpp>
#include <zip.h>

#include "support/encoding.h"
#include "support/xml.h"

namespace app::print_files {
namespace fs = std::filesystem;

namespace {

// Any reason why an archive counts as unreadable.
struct Unreadable {};

// zip_discard closes the archive without writing anything back, which suits one opened with
// ZIP_RDONLY.
struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads a whole entry, checksum checked by libzip at its end; at most MAX_ENTRY_BYTES.
std::string read_entry(zip_t* za, zip_uint64_t index) {
  // The owner closes the entry when a throw leaves the function early; the normal path releases it
  // and closes by hand to see the result.
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za, index, 0));
  if (!file) throw Unreadable{};
  std::string data;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) throw Unreadable{};
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The limit is tested on the bytes actually unpacked, not on the size the archive states.
    // Testing after each chunk means data passes the limit by at most one 64 KiB buffer before the
    // read is given up.
    if (data.size() > MAX_ENTRY_BYTES) throw Unreadable{};
  }
  // release() gives up ownership first, so the deleter does not close the entry a second time.
  if (zip_fclose(file.release()) != 0) throw Unreadable{};
  return data;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "metadata/plate_<digits>.png" in any letter case, nothing before or after.
bool is_plate_picture(std::string_view name) {
  constexpr std::string_view prefix = "metadata/plate_";
  constexpr std::string_view suffix = ".png";
  // The 1 demands at least one digit: prefix and suffix take 15 + 4 characters, so
  // "metadata/plate_.png" with 19 is refused. The check also keeps the size subtractions below
  // from wrapping.
  if (name.size() < prefix.size() + 1 + suffix.size()) return false;
  if (!iequals_ascii(name.substr(0, prefix.size()), prefix)) return false;
  if (!iequals_ascii(name.substr(name.size() - suffix.size()), suffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes one trailing model extension (.stl .3mf .step .stp .obj, any case),
// also when a single line end follows it, as the pattern's "$" allows.
std::string strip_model_extension(const std::string& name) {
  std::string_view body = name;
  std::string_view tail;
  if (!body.empty() && body.back() == '\n') {
    tail = body.substr(body.size() - 1);
    body.remove_suffix(1);
  }
  // The first match returns, so only one extension goes: "lid.stl.3mf" becomes "lid.stl". A line
  // end set aside above is put back after the cut.
  for (std::string_view ext : {".stl", ".3mf", ".step", ".stp", ".obj"}) {
    if (body.size() >= ext.size() && iequals_ascii(body.substr(body.size() - ext.size()), ext)) {
      return std::string(body.substr(0, body.size() - ext.size())) + std::string(tail);
    }
  }
  return name;
}

// The default namespace in scope for `node`, given its parent's.
std::string default_namespace(const pugi::xml_node& node, const std::string& inherited) {
  // A declaration xmlns="" yields an empty string here and so takes the element out of the
  // inherited namespace; a missing attribute keeps the parent's.
  const pugi::xml_attribute decl = node.attribute("xmlns");
  return decl ? std::string(decl.value()) : inherited;
}

// Whether an element has the plain name `tag` and belongs to no namespace.
bool is_plain(const pugi::xml_node& node, const char* tag, const std::string& ns) {
  return ns.empty() && std::string_view(node.name()) == tag;
}

// Walks the tree with an explicit stack instead of recursion. Each item carries the default
// namespace in scope, because pugixml does not resolve namespaces itself.
void count_plates(const pugi::xml_document& doc, PrintSummary& summary) {
  struct Item {
    pugi::xml_node node;
    std::string ns;
  };
  std::vector<Item> stack;
  const pugi::xml_node root = doc.document_element();
  if (!root) return;
  stack.push_back(Item{root, default_namespace(root, "")});
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> counts;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (is_plain(item.node, "plate", item.ns)) {
      ++summary.plates;
      for (pugi::xml_node child = item.node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (!is_plain(child, "object", default_namespace(child, item.ns))) continue;
        if (std::string_view(child.attribute("skipped").value()) == "true") continue;
        std::string name = child.attribute("name").value();
        if (name.empty()) name = "Objekt";
        name = strip_model_extension(name);
        // All plates share one tally. The old count is 0 only on first sight, so each name enters
        // `order` once: "a.stl", "b.stl", "a.3mf" give a = 2, b = 1 and an object_count of 3.
        if (counts[name]++ == 0) order.push_back(name);
      }
    }
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child = item.node.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_element) children.push_back(child);
    }
    // Pushed in reverse so that the stack hands out the first child first. This document order is
    // what makes `order` list names by first occurrence.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back(Item{*it, default_namespace(*it, item.ns)});
    }
  }
  for (const std::string& name : order) {
    summary.objects.push_back(ObjectCount{name, counts[name]});
    summary.object_count += counts[name];
  }
}

}  // namespace

support::json::Value to_json(const PrintSummary& summary) {
  support::json::Value v = support::json::Value::object();
  v["plates"] = summary.plates;
  v["objects"] = support::json::Value::array();
  for (const ObjectCount& o : summary.objects) {
    support::json::Value item = support::json::Value::object();
    item["name"] = o.name;
    item["count"] = o.count;
    v["objects"].push_back(std::move(item));
  }
  v["object_count"] = summary.object_count;
  v["thumb"] = summary.thumb ? support::json::Value(*summary.thumb) : support::json::Value(nullptr);
  return v;
}

std::optional<PrintSummary> read_3mf(const fs::path& path) {
  try {
    int error = 0;
    Archive za(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!za) return std::nullopt;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0) return std::nullopt;
    std::vector<std::pair<std::string, zip_uint64_t>> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
      const char* name = zip_get_name(za.get(), i, 0);
      if (!name) return std::nullopt;
      names.emplace_back(name, i);
    }
    auto slice = std::find_if(names.begin(), names.end(),
                              [](const auto& n) { return iequals_ascii(n.first, "metadata/slice_info.config"); });
    if (slice == names.end()) return std::nullopt;
    const std::string xml = read_entry(za.get(), slice->second);
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return std::nullopt;
    if (support::xml::nested_deeper_than(doc.document_element())) return std::nullopt;

    std::vector<std::pair<std::string, zip_uint64_t>> sorted = names;
    // Names compare byte by byte, not by number, so "plate_10.png" comes before "plate_2.png". The
    // stable sort keeps entries with equal names in archive order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PrintSummary summary;
    for (const auto& [name, index] : sorted) {
      if (!is_plate_picture(name)) continue;
      summary.thumb = support::encoding::data_uri("image/png", read_entry(za.get(), index));
      break;
    }
    za.reset();
    count_plates(doc, summary);
    return summary;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

std::map<std::int64_t, PrintSummary> print_info_for_items(
    const std::vector<std::int64_t>& item_ids, const std::map<std::int64_t, std::vector<files::FileEntry>>& item_files,
    const std::function<fs::path(std::int64_t)>& folder_for) {
  std::map<std::int64_t, PrintSummary> out;
  for (std::int64_t id : item_ids) {
    auto it = item_files.find(id);
    if (it == item_files.end()) continue;
    for (const files::FileEntry& f : it->second) {
      const std::string& name = f.name;
      // The length test must come first: size() - 4 would wrap for a shorter name and substr would
      // throw.
      if (name.size() < 4 || !iequals_ascii(std::string_view(name).substr(name.size() - 4), ".3mf")) continue;
      const std::optional<fs::path> path = files::file_in_folder(folder_for(id), name);
      if (!path) continue;
      if (std::optional<PrintSummary> summary = read_3mf(*path)) {
        // emplace keeps the existing entry when an id occurs twice in item_ids.
        out.emplace(id, std::move(*summary));
        break;
      }
    }
  }
  return out;
}

std::map<std::int64_t, PrintSummary> print_info_for_items(
    const std::vector<sql::Row>& items, const std::map<std::int64_t, std::vector<files::FileEntry>>& item_files,
    const std::function<fs::path(std::int64_t)>& folder_for) {
  std::vector<std::int64_t> ids;
  ids.reserve(items.size());
  for (const sql::Row& item : items) ids.push_back(item["id"].as_int());
  return print_info_for_items(ids, item_files, folder_for);
}

}  // namespace app::print_files
