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
  urls.cpp)
set(NORVELKA_APP_CORE_DEPS OpenSSL::Crypto ICU::uc nlohmann_json::nlohmann_json)

# The application itself needs the web layer, the template engine and the
# database layer.
if(TARGET norvelka_web AND TARGET norvelka_jinja AND TARGET norvelka_sql)
  list(APPEND NORVELKA_APP_CORE_SOURCES
    app.cpp
    app_context.cpp
    app_errors.cpp
    app_filters.cpp
    filaments.cpp
    formatting.cpp
    instance_lock.cpp
    nav.cpp
    notifications.cpp
    own_orders.cpp
    packages.cpp
    template_guard.cpp
    templating.cpp
    third_party.cpp
    web_security.cpp
    routes/dashboard.cpp
    routes/customers.cpp
    routes/orders.cpp
    routes/invoices.cpp
    routes/settings.cpp
    routes/help.cpp
    routes/expenses.cpp
    routes/euer.cpp
    routes/payments.cpp
    routes/payment_overview.cpp
    routes/payment_links.cpp
    routes/materials.cpp
    routes/articles.cpp
    routes/bambu.cpp
    routes/search.cpp
    routes/planning.cpp
    routes/quick_calc.cpp
    routes/dev_playground.cpp
    routes/setup.cpp
    routes/legal.cpp
    routes/update_routes.cpp)
  list(APPEND NORVELKA_APP_CORE_DEPS norvelka_web norvelka_jinja norvelka_sql)
endif()
