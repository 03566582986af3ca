# The face models' tests build small dlib models of their own.
find_package(dlib REQUIRED)
orvel_add_test(test_face_models SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_face_models.cpp
               LIBS orvel_camera orvel_test_support dlib::dlib TIMEOUT 180)
list(APPEND ORVEL_TEST_EXCLUDE test_face_models.cpp)
