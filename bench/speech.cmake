# Speech output: decoding and loudness per second of audio, the gap between sentences and the silence
# after a stop, measured on what the mixer plays (SDL's disk driver).
if(TARGET orvel_speech AND TARGET orvel_fakes)
  orvel_bench(bench_speech SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_speech.cpp LIBS orvel_speech orvel_fakes Qt5::Core)
endif()
