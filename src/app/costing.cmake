# Costing and filaments: the cost formula, the filament list with its CSV
# exchange; included by this folder's CMakeLists.txt. The colour-code basics
# (filaments.cpp) and the pages of the blueprints `materials` and
# `quick_calc` (routes/*.cpp) are built with the application core.
set(NORVELKA_APP_COSTING_SOURCES
  costing.cpp
  filaments_records.cpp
  filaments_csv.cpp)
