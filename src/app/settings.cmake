# Sources of the settings store, the settings page frame and the hand-back of
# settings forms posted from the setup wizard, included by this folder's
# CMakeLists.txt. The blueprint itself (routes/settings.cpp) is built with
# the application core.
set(NORVELKA_APP_SETTINGS_SOURCES
  settings.cpp
  settings_mail.cpp
  settings_legal.cpp
  settings_util.cpp
  settings_page.cpp
  settings_wizard.cpp)
