# Libraries of the start-up steps compiled into orvel_app (app_startup.cpp): the audio mixer and
# OpenCV's thread setting.
if(TARGET orvel_app)
  pkg_check_modules(SDL2MIXER REQUIRED IMPORTED_TARGET SDL2_mixer)
  target_link_libraries(orvel_app PUBLIC PkgConfig::SDL2MIXER opencv_core)
endif()
