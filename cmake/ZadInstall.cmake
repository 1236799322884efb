# Installs the library, the stand-ins, their headers and zunhost, with a CMake package and (not on
# Windows) pkg-config files:
#   find_package(zunaudiodevice) ; target_link_libraries(host PRIVATE zunaudiodevice::zunaudiodevice)
#   pkg-config --cflags --libs zunaudiodevice
# Install from an unsanitised build (the release preset): cmake --install build/release --prefix P.
include(CMakePackageConfigHelpers)

# The stand-ins, lowest first (each links only those before it). Each is exported under its own
# name, <lib>::<lib>, from its own targets file of the package.
set(ZAD_STAND_INS zuncore zunmediatypes zunaccelerate zunscripting zununittesting)

set(ZAD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zunaudiodevice)
# The Windows package carries the Boost headers its headers include; see cmake/ZadCarryBoost.cmake.
set(ZAD_CARRIED_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zunaudiodevice-third-party)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/package)

if(NOT WIN32)
  # Installed libraries find each other beside themselves, and zunhost finds them from bin/,
  # wherever the prefix is moved.
  set_target_properties(zunaudiodevice ${ZAD_STAND_INS} PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET zunhost)
    file(RELATIVE_PATH _bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(zunhost PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
  endif()
endif()

foreach(lib ${ZAD_STAND_INS} zunaudiodevice)
  install(TARGETS ${lib} EXPORT ${lib}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${ZAD_CMAKE_DIR})
  install(DIRECTORY ${CMAKE_BINARY_DIR}/generated/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(lib ${ZAD_STAND_INS})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/imports/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
if(TARGET zunhost)
  install(TARGETS zunhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(WIN32)
  install(FILES ${ZAD_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
  # After the headers: the script reads the installed ones.
  get_target_property(_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
  list(GET _boost_include 0 _boost_include)
  get_directory_property(_definitions COMPILE_DEFINITIONS)
  install(CODE "
    set(ZAD_CXX \"${CMAKE_CXX_COMPILER}\")
    set(ZAD_BOOST_INCLUDE \"${_boost_include}\")
    set(ZAD_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(ZAD_CARRIED_INCLUDEDIR \"${ZAD_CARRIED_INCLUDEDIR}\")
    set(ZAD_BUILD_DEFINITIONS \"${_definitions}\")
    set(ZAD_WORK_DIR \"${_gen}/carry-boost\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/ZadCarryBoost.cmake\")")
  set(ZAD_CONFIG_BOOST "
# The Boost headers the library was built with (those its headers include) come with the package.
# A project that has defined Boost::headers already keeps its own.
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"\${PACKAGE_PREFIX_DIR}/${ZAD_CARRIED_INCLUDEDIR}\")
endif()")
else()
  set(ZAD_CONFIG_BOOST "
find_dependency(Boost ${Boost_VERSION})")
endif()

set(ZAD_STAND_INS_TEXT "")
foreach(lib ${ZAD_STAND_INS})
  list(APPEND ZAD_STAND_INS_TEXT "${lib}::${lib}")
endforeach()
list(JOIN ZAD_STAND_INS_TEXT ", " ZAD_STAND_INS_TEXT)
# The package config and its version file. A package serves builds for the system it was built
# for: for any other, find_package passes it over and goes on looking.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zunaudiodeviceConfig.cmake.in
  ${_gen}/zunaudiodeviceConfig.cmake INSTALL_DESTINATION ${ZAD_CMAKE_DIR})
write_basic_package_version_file(${_gen}/version-base.cmake COMPATIBILITY SameMinorVersion)
file(READ ${_gen}/version-base.cmake _version_base)
if(WIN32)
  set(_for_windows TRUE)
else()
  set(_for_windows FALSE)
endif()
file(WRITE ${_gen}/zunaudiodeviceConfigVersion.cmake "\
# Built for ${CMAKE_SYSTEM_NAME}.
if((${_for_windows} AND NOT WIN32) OR (NOT ${_for_windows} AND WIN32))
  set(PACKAGE_VERSION \"${PROJECT_VERSION} (${CMAKE_SYSTEM_NAME})\")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
  return()
endif()
${_version_base}")
install(FILES ${_gen}/zunaudiodeviceConfig.cmake ${_gen}/zunaudiodeviceConfigVersion.cmake
        DESTINATION ${ZAD_CMAKE_DIR})

# pkg-config: one file per library, relocatable (paths relative to the file's own directory).
# The headers need C++20, so the flags ask for it.
if(NOT WIN32)
  set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH _pc_prefix /${_pc_dir} /)
    string(REGEX REPLACE "/$" "" _pc_prefix "\${pcfiledir}/${_pc_prefix}")
  endif()
  set(_pc_cflags "-I\${includedir}")
  get_target_property(_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir ${_boost_include})
    if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      string(APPEND _pc_cflags " -I${dir}")
    endif()
  endforeach()
  string(APPEND _pc_cflags " -std=c++20")
  foreach(lib ${ZAD_STAND_INS} zunaudiodevice)
    get_target_property(_links ${lib} INTERFACE_LINK_LIBRARIES)
    set(_requires "")
    foreach(dep ${_links})
      if(dep IN_LIST ZAD_STAND_INS)
        list(APPEND _requires ${dep})
      endif()
    endforeach()
    if(_requires)
      list(JOIN _requires " " _requires)
      set(_requires "\nRequires: ${_requires}")
    endif()
    set(_libs "-L\${libdir} -l${lib}")
    if("Threads::Threads" IN_LIST _links AND CMAKE_THREAD_LIBS_INIT)
      string(APPEND _libs " ${CMAKE_THREAD_LIBS_INIT}")
    endif()
    if(lib STREQUAL "zunaudiodevice")
      set(_description "The audio device layer of the host")
    else()
      set(_description "${lib}, a library of the zunaudiodevice package")
    endif()
    file(CONFIGURE OUTPUT ${_gen}/${lib}.pc @ONLY CONTENT [=[
prefix=@_pc_prefix@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@

Name: @lib@
Description: @_description@
Version: @PROJECT_VERSION@@_requires@
Cflags: @_pc_cflags@
Libs: @_libs@
]=])
    install(FILES ${_gen}/${lib}.pc DESTINATION ${_pc_dir})
  endforeach()
endif()
