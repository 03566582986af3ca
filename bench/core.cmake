orvel_bench(bench_config_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_config_store.cpp LIBS orvel_core)
