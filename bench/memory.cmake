# The fake realtime service as a program, for the shell benchmarks that run the real ORVEL against it
# (bench/memory.sh, bench/idle_cpu.sh).
if(TARGET orvel_fakes)
  orvel_bench(bench_fake_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_fake_service.cpp LIBS orvel_fakes)
endif()
