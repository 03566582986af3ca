# Memory while a hostile service floods the application object with answer audio. Needs the fakes of
# the test tree; the answer plays on a stand-in output, so no sound device is needed.
if(TARGET orvel_app AND TARGET orvel_fakes AND TARGET orvel_test_support)
  orvel_bench(bench_answer_flood SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_answer_flood.cpp
              LIBS orvel_app orvel_fakes orvel_test_support)
endif()
