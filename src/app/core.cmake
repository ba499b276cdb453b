# Sources of the web application core, included by this folder's CMakeLists.txt.
#
# The expected digests of the shipped templates are generated from
# app/templates when the program is built and compiled in
# (norvelka_manifest.cpp); the generator uses the same digest function as the
# template loader.

file(GLOB_RECURSE NORVELKA_TEMPLATE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/templates/*)
# A changed list of files (one removed) regenerates the table as well.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/template_files.txt CONTENT "${NORVELKA_TEMPLATE_FILES}")

add_executable(norvelka_manifest_gen
  ${CMAKE_CURRENT_SOURCE_DIR}/manifest_gen.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/template_digest.cpp)
target_include_directories(norvelka_manifest_gen PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(norvelka_manifest_gen PRIVATE OpenSSL::Crypto)
set_target_properties(norvelka_manifest_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
norvelka_warnings(norvelka_manifest_gen)

add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/norvelka_manifest.cpp
  COMMAND norvelka_manifest_gen ${CMAKE_SOURCE_DIR}/app/templates ${CMAKE_CURRENT_BINARY_DIR}/norvelka_manifest.cpp
  DEPENDS norvelka_manifest_gen ${NORVELKA_TEMPLATE_FILES} ${CMAKE_CURRENT_BINARY_DIR}/template_files.txt
  COMMENT "Vorlagen-Pruefsummen erzeugen"
  VERBATIM)

set(NORVELKA_APP_CORE_SOURCES
  ${CMAKE_CURRENT_BINARY_DIR}/norvelka_manifest.cpp
  template_digest.cpp
  urls.cpp
  nav.cpp)

set(NORVELKA_APP_CORE_DEPS OpenSSL::Crypto ICU::uc nlohmann_json::nlohmann_json)
