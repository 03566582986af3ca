# The picture rules of a text turn read and write images (QtGui; no widgets).
target_link_libraries(orvel_conversation PUBLIC Qt5::Gui)
