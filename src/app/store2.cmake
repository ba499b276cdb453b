# Backups, document folders, 3MF summaries and the data-folder change;
# included by this folder's CMakeLists.txt.
set(NORVELKA_APP_STORE2_SOURCES
  backup.cpp
  files.cpp
  print_files.cpp
  data_folder.cpp
  data_folder_move.cpp
  data_folder_restart.cpp)

find_package(PkgConfig REQUIRED)
pkg_check_modules(NORVELKA_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(NORVELKA_PUGIXML REQUIRED IMPORTED_TARGET pugixml)

set(NORVELKA_APP_STORE2_DEPS PkgConfig::NORVELKA_LIBZIP PkgConfig::NORVELKA_PUGIXML OpenSSL::Crypto)
