# The real ORVEL program with the camera on a clip and missing or broken face models.
if(NOT WIN32)
  find_package(dlib REQUIRED)
  orvel_add_test(test_perception_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_perception_e2e.cpp
                 LIBS orvel_core orvel_test_support dlib::dlib ${OpenCV_LIBS} SERIAL TIMEOUT 120
                 ENV QT_QPA_PLATFORM=offscreen)
  add_dependencies(test_perception_e2e ORVEL)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_perception_e2e.cpp)
