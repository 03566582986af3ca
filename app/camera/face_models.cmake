# The face detector and descriptor model come from dlib.
find_package(dlib REQUIRED)
target_link_libraries(orvel_camera PRIVATE dlib::dlib)
