# Article catalogue and stock: article records and files, colour
# combinations and stock figures, self cost, article numbers and shop SKUs,
# and the download of shop images; included by this folder's CMakeLists.txt.
set(NORVELKA_APP_ARTICLES_SOURCES
  articles.cpp
  articles_stock.cpp
  articles_cost.cpp
  articles_numbers.cpp
  articles_download.cpp)

find_package(CURL REQUIRED)
set(NORVELKA_APP_ARTICLES_DEPS CURL::libcurl ICU::uc SQLite::SQLite3)
