# Avatar library: the picker's thumbnail decodes against the GUI thread, downloads' memory and speed.
if(TARGET orvel_app AND TARGET orvel_fakes)
  orvel_bench(bench_avatar_thumbnails SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_avatar_thumbnails.cpp LIBS orvel_app)
  orvel_bench(bench_avatar_download SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_avatar_download.cpp
              LIBS orvel_avatars orvel_fakes)
endif()
