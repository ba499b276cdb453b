# Slicer print data: 3MF print-data reader, filament matching, form-ready
# print data of an article's files, plate previews and thumbnails; included
# by this folder's CMakeLists.txt.
set(NORVELKA_APP_SLICER_SOURCES
  articles_zip.cpp
  articles_util.cpp
  articles_3mf.cpp
  articles_matching.cpp
  articles_sources.cpp
  articles_images.cpp)

find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::NORVELKA_LIBZIP)
  pkg_check_modules(NORVELKA_LIBZIP REQUIRED IMPORTED_TARGET libzip)
endif()
if(NOT TARGET PkgConfig::NORVELKA_PUGIXML)
  pkg_check_modules(NORVELKA_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
endif()

set(NORVELKA_APP_SLICER_DEPS PkgConfig::NORVELKA_LIBZIP PkgConfig::NORVELKA_PUGIXML ICU::uc)
