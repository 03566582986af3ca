# Avatar playback: clip loading against ffmpeg, held-frame memory, display refresh costs.
if(TARGET orvel_playback)
  orvel_bench(bench_playback_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_playback_load.cpp LIBS orvel_playback)
  target_compile_definitions(bench_playback_load PRIVATE ORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
if(TARGET orvel_app)
  orvel_bench(bench_playback_display SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_playback_display.cpp
              LIBS orvel_app)
endif()
if(TARGET orvel_app)
  orvel_bench(bench_avatar_switch SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_avatar_switch.cpp LIBS orvel_app)
endif()
