# Customer records, list, customer page, CSV import and export; the views are
# in routes/customers.cpp, which is built with the application core.
set(NORVELKA_APP_CUSTOMERS_SOURCES
  customers.cpp
  customers_import.cpp)
set(NORVELKA_APP_CUSTOMERS_DEPS ICU::uc nlohmann_json::nlohmann_json OpenSSL::Crypto)
