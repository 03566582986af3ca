orvel_bench(bench_perception SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_perception.cpp LIBS orvel_camera)
