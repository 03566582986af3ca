orvel_bench(bench_echo SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_echo.cpp LIBS orvel_realtime)
