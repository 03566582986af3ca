# The hidden web view of the browser transcript channel: Qt WebEngine's widgets and its web channel.
find_package(Qt5 5.15 REQUIRED COMPONENTS WebEngineWidgets WebChannel)
target_link_libraries(orvel_ui PUBLIC Qt5::WebEngineWidgets Qt5::WebChannel)
