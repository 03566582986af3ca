orvel_bench(bench_realtime_append SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_realtime_append.cpp LIBS orvel_realtime Qt5::WebSockets)
