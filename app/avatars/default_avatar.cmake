# The generator of the default avatar clips and icons in assets/ (run by hand, not part of the build).
add_executable(make_default_avatar EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/scripts/make_default_avatar.cpp)
target_link_libraries(make_default_avatar PRIVATE Qt5::Gui)
