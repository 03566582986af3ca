# The browser transcript channel's helper program, beside ORVEL: Qt WebEngine's widgets and its web
# channel live only there (and in the tests of the hidden view), never in ORVEL's own process. Qt Quick
# composes the engine's pictures; without OpenGL it is told to draw in software.
find_package(Qt5 5.15 COMPONENTS WebEngineWidgets WebChannel Quick)
if(Qt5WebEngineWidgets_FOUND AND Qt5WebChannel_FOUND AND Qt5Quick_FOUND)
  add_library(orvel_web_speech_view STATIC ${CMAKE_CURRENT_LIST_DIR}/helper/web_speech_view.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/helper/web_speech_view.h)
  target_link_libraries(orvel_web_speech_view PUBLIC orvel_speech Qt5::WebEngineWidgets Qt5::WebChannel Qt5::Quick)
  add_executable(orvel_webspeech ${CMAKE_CURRENT_LIST_DIR}/helper/orvel_webspeech.cpp)
  target_link_libraries(orvel_webspeech PRIVATE orvel_web_speech_view)
  set_target_properties(orvel_webspeech PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  install(TARGETS orvel_webspeech RUNTIME DESTINATION bin)
endif()
