# The hidden web view of the browser transcript channel: Qt WebEngine's widgets and its web channel.
# Qt Quick composes the engine's pictures; without OpenGL it is told to draw in software.
find_package(Qt5 5.15 REQUIRED COMPONENTS WebEngineWidgets WebChannel Quick)
target_link_libraries(orvel_ui PUBLIC Qt5::WebEngineWidgets Qt5::WebChannel Qt5::Quick)
