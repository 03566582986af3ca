if(TARGET orvel_ui)
  orvel_bench(bench_history_dialog SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_history_dialog.cpp LIBS orvel_ui Qt5::Widgets)
endif()
