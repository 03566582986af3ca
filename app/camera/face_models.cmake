# The face detector and descriptor model come from dlib.
find_package(dlib REQUIRED)
target_link_libraries(orvel_camera PRIVATE dlib::dlib)
# dlib's descriptor network is one very large function: with the sanitizers at -O2 it takes more than
# twenty minutes to compile, at -O0 about a minute and a half. The detector is in face_detector.cpp and
# keeps its optimisation.
if(ORVEL_SANITIZE)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/face_models.cpp PROPERTIES COMPILE_OPTIONS "-O0")
endif()
