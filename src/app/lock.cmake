# The lock on the data folder with its guard and routes, LAN sharing and the
# machine actions only this PC may ask for; included by this folder's
# CMakeLists.txt.
set(NORVELKA_APP_LOCK_SOURCES
  instance_lock.cpp
  network.cpp
  routes/instance_lock.cpp)
set(NORVELKA_APP_LOCK_DEPS norvelka_firewall OpenSSL::Crypto)
