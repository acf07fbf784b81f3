# Read by ctest before it runs any test: the built-in VISA's LAN discovery broadcasts on every
# interface unless told otherwise, so every test, however ctest was started, keeps it to the
# loopback network (or off, when that was asked for).
if(NOT "$ENV{KELVOR_VISA_DISCOVERY}" STREQUAL "off")
  set(ENV{KELVOR_VISA_DISCOVERY} "127.255.255.255")
endif()
