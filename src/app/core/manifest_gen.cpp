// Build step: writes the C++ unit that holds the expected digest of every
// file in the templates folder.
//
//     norvelka_manifest_gen <templates folder> <output .cpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "app/core/template_digest.h"

namespace fs = std::filesystem;

namespace {

std::string cpp_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      static const char* oct = "01234567";
      out += '\\';
      out += oct[(c >> 6) & 7];
      out += oct[(c >> 3) & 7];
      out += oct[c & 7];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: norvelka_manifest_gen <templates folder> <output.cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::map<std::string, std::string> digests;
  try {
    // A build without templates gets an empty table.
    const auto files = fs::exists(root) ? fs::recursive_directory_iterator(root) : fs::recursive_directory_iterator();
    for (const auto& entry : files) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + entry.path().string());
      digests[entry.path().lexically_relative(root).generic_string()] = app::template_digest(text);
    }
  } catch (const std::exception& e) {
    std::cerr << "norvelka_manifest_gen: " << e.what() << "\n";
    return 1;
  }
  std::string out =
      "// Generated when the program is built; do not edit.\n"
      "#include \"app/core/norvelka_manifest.h\"\n\n"
      "namespace norvelka_manifest {\n\n"
      "const std::map<std::string, std::string, std::less<>> TEMPLATE_HASHES = {\n";
  for (const auto& [name, digest] : digests) out += "    {" + cpp_literal(name) + ", \"" + digest + "\"},\n";
  out += "};\n\n}  // namespace norvelka_manifest\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  if (!file) {
    std::cerr << "norvelka_manifest_gen: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
