#pragma once
// What the print-data and picture operations need of the article catalogue:
// an article's folders and the names of its 3MF and image files. The
// catalogue provides the implementation; the operations only read through it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace app::print_data {

class ArticleFiles {
 public:
  virtual ~ArticleFiles() = default;
  // The article's sub-folder ("dateien" for its files, "bilder" for its
  // images); neither created nor checked.
  virtual std::filesystem::path folder(std::int64_t article_id, std::string_view sub) const = 0;
  // Names of the article's files ending in ".3mf" (any letter case), in listing order.
  virtual std::vector<std::string> threemf_files(std::int64_t article_id) const = 0;
  // Names of the article's image files, in listing order.
  virtual std::vector<std::string> images(std::int64_t article_id) const = 0;
};

inline constexpr std::string_view FILES_FOLDER = "dateien";
inline constexpr std::string_view IMAGES_FOLDER = "bilder";

}  // namespace app::print_data
