#pragma once
// One product of an import file turned into an article proposal: the values
// a new article would get and German notes on what the import assumed or
// left out. Pure: reads no database, file or setting.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/article_import/reading.h"

namespace app::article_import {

struct ArticleData {
  std::string name;
  std::string sku;                     // distinct SKUs joined by ", "
  std::optional<std::int64_t> number;  // from our own display form only
  std::optional<double> price;
  std::string description;     // at most 1000 characters
  std::string kind = "druck";  // "druck", "individuell" or "digital"
  bool active = true;
  std::optional<double> print_hours;
  std::optional<double> labor_minutes;
  std::optional<std::string> shop_source;  // "etsy" or "shopify"
  std::optional<std::string> shop_ref;     // the Shopify handle
  std::vector<std::string> images;         // at most MAX_IMAGES addresses
  std::vector<std::string> variants;       // one line per product option
  bool gift_card = false;
};

struct Proposal {
  ArticleData data;
  std::vector<std::string> notes;
};

// `fmt` is the format key of detect_format.
Proposal build_article(const std::vector<std::string>& header, const Product& product, const ColumnMapping& mapping,
                       const std::string& fmt);

}  // namespace app::article_import
