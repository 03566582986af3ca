# cmake -DTARGET=<name> -DFILES=<a|b|...> -DGUI_FOLDERS=<ui|...> -DWIDGET_HEADERS=<QtWidgets include dir>
#       -DSTAMP=<file> -P check_no_widgets.cmake
# Fails when one of FILES includes a QtWidgets header (<QLabel>, <QtWidgets/QLabel>, <qlabel.h>, <QtWidgets>)
# or a header of a GUI subsystem's folder ("ui/look.h"); writes STAMP when none does.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" gui_folders "${GUI_FOLDERS}")

set(widget_headers "")
if(WIDGET_HEADERS AND IS_DIRECTORY "${WIDGET_HEADERS}")
  file(GLOB widget_headers RELATIVE "${WIDGET_HEADERS}" "${WIDGET_HEADERS}/*")
endif()

set(faults "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
    set(bad FALSE)
    if(header MATCHES "^QtWidgets(/|$)")
      set(bad TRUE)
    elseif(NOT header MATCHES "/" AND header IN_LIST widget_headers)
      set(bad TRUE)
    elseif(header MATCHES "^([^/]+)/")
      if(CMAKE_MATCH_1 IN_LIST gui_folders)
        set(bad TRUE)
      endif()
    endif()
    if(bad)
      string(APPEND faults "\n  ${file}: ${header}")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "${TARGET} is a logic library, but includes widget headers:${faults}\n"
                      "Widget code belongs in a GUI library (app/ui); logic libraries include none.")
endif()
file(WRITE "${STAMP}" "")
