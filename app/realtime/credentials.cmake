# The keyring probe asks the session bus (Linux); Qt5::DBus comes with the keyring library.
if(NOT WIN32 AND TARGET Qt5::DBus)
  target_link_libraries(orvel_realtime PUBLIC Qt5::DBus)
  target_compile_definitions(orvel_realtime PRIVATE ORVEL_HAVE_DBUS=1)
endif()
