# Install step of the Windows package: copies the Boost headers that the installed headers include
# into ZAD_CARRIED_INCLUDEDIR, so a host needs no Boost of its own (and gets the headers the library
# was built with). The set is what the compiler reports (-M) for one source that includes every
# installed header, with C++20 and C++23, with and without the build's definitions.
#
# In: ZAD_CXX, ZAD_BOOST_INCLUDE (the directory holding boost/), ZAD_INCLUDEDIR and
# ZAD_CARRIED_INCLUDEDIR (relative to the prefix), ZAD_BUILD_DEFINITIONS, ZAD_WORK_DIR.
set(_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_include "${_prefix}/${ZAD_INCLUDEDIR}")
set(_carried "${_prefix}/${ZAD_CARRIED_INCLUDEDIR}")
file(REMOVE_RECURSE "${_carried}" "${ZAD_WORK_DIR}")
file(MAKE_DIRECTORY "${ZAD_WORK_DIR}")

file(GLOB_RECURSE _headers RELATIVE "${_include}" "${_include}/*.h")
set(_source "")
foreach(h ${_headers})
  string(APPEND _source "#include <${h}>\n")
endforeach()
file(WRITE "${ZAD_WORK_DIR}/all.cpp" "${_source}")

set(_definitions "")
foreach(d ${ZAD_BUILD_DEFINITIONS})
  list(APPEND _definitions "-D${d}")
endforeach()
file(REAL_PATH "${ZAD_BOOST_INCLUDE}/boost" _boost)
set(_files "")
set(_run 0)
foreach(std c++20 c++2b)
  foreach(with_definitions 0 1)
    math(EXPR _run "${_run} + 1")
    set(_defs "")
    if(with_definitions)
      set(_defs ${_definitions})
    endif()
    execute_process(
      COMMAND "${ZAD_CXX}" -std=${std} ${_defs} -I "${_include}" -isystem "${ZAD_BOOST_INCLUDE}"
              -M -MF "${ZAD_WORK_DIR}/deps-${_run}.txt" "${ZAD_WORK_DIR}/all.cpp"
      RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "zunaudiodevice: the installed headers do not compile with ${std}:\n${err}")
    endif()
    file(READ "${ZAD_WORK_DIR}/deps-${_run}.txt" deps)
    # One rule "all.o: a b \<newline> c ..."; a blank in a path is written as "\ ".
    string(REPLACE "\\\n" " " deps "${deps}")
    string(REPLACE "\\ " "<blank>" deps "${deps}")
    string(REGEX REPLACE "^[^:]*:" "" deps "${deps}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" deps "${deps}")
    foreach(dep ${deps})
      string(REPLACE "<blank>" " " dep "${dep}")
      if(dep STREQUAL "")
        continue()
      endif()
      file(REAL_PATH "${dep}" dep)
      cmake_path(IS_PREFIX _boost "${dep}" _inside)
      if(_inside)
        file(RELATIVE_PATH rel "${_boost}" "${dep}")
        list(APPEND _files "${rel}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _files)
list(LENGTH _files _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "zunaudiodevice: no Boost header found below ${_boost}")
endif()

message(STATUS "Installing: ${_count} Boost headers to ${_carried}/boost")
foreach(rel ${_files})
  cmake_path(GET rel PARENT_PATH dir)
  file(INSTALL "${_boost}/${rel}" DESTINATION "${_carried}/boost/${dir}" MESSAGE_NEVER)
endforeach()
# Boost's licence terms (Debian's statement of them, where the headers are Debian's) go with the
# headers.
file(GLOB _copyright /usr/share/doc/libboost*-dev/copyright)
if(_copyright AND _boost MATCHES "^/usr/include/")
  list(GET _copyright 0 _copyright)
  file(INSTALL "${_copyright}" DESTINATION "${_carried}" RENAME boost-copyright.txt MESSAGE_NEVER)
endif()
