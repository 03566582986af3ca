# The voice path of the real program on a loopback sound device (a private PulseAudio daemon): echo,
# double talk, microphone delay and barge-in, measured at the device. Starts the ORVEL executable.
if(NOT WIN32 AND TARGET orvel_fakes AND TARGET orvel_test_support)
  orvel_bench(bench_voice_loopback SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_voice_loopback.cpp
              LIBS orvel_core orvel_fakes orvel_test_support)
  add_dependencies(bench_voice_loopback ORVEL)
endif()
