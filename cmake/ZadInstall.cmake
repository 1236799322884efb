# Installs the library with its headers and a CMake package config:
#   find_package(zunaudiodevice) ; target_link_libraries(host zunaudiodevice::zunaudiodevice)
include(CMakePackageConfigHelpers)
set(ZAD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zunaudiodevice)

if(NOT WIN32)
  # Installed libraries find each other beside themselves, wherever the prefix is moved.
  set_target_properties(zunaudiodevice zuncore zunmediatypes zunaccelerate PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS zunaudiodevice zuncore zunmediatypes zunaccelerate zad_boost zad_json
  EXPORT zunaudiodeviceTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(lib zunaudiodevice zuncore zunmediatypes zunaccelerate)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/generated/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
foreach(lib zuncore zunmediatypes zunaccelerate)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/imports/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
if(WIN32)
  install(FILES ${ZAD_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT zunaudiodeviceTargets NAMESPACE zunaudiodevice:: DESTINATION ${ZAD_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zunaudiodeviceConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zunaudiodeviceConfig.cmake INSTALL_DESTINATION ${ZAD_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zunaudiodeviceConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zunaudiodeviceConfig.cmake
              ${CMAKE_BINARY_DIR}/zunaudiodeviceConfigVersion.cmake
        DESTINATION ${ZAD_CMAKE_DIR})
