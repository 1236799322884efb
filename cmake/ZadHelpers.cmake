# Build helpers shared by the library, the stand-ins, the tests, the tools and the benchmarks.

macro(zad_setup_toolchain_extras)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-Wall -Wextra -Wno-unused-parameter)
  endif()
  if(ZAD_SANITIZE AND ZAD_TSAN)
    message(FATAL_ERROR "ZAD_SANITIZE and ZAD_TSAN exclude each other")
  endif()
  if(ZAD_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(ZAD_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
  # A sanitised library aborts a host built without the same sanitizers: such a build is never
  # installed. This is the first install rule of the tree, so nothing is copied.
  if(ZAD_SANITIZE OR ZAD_TSAN)
    if(ZAD_TSAN)
      set(_what "ThreadSanitizer (ZAD_TSAN)")
    else()
      set(_what "AddressSanitizer and UndefinedBehaviorSanitizer (ZAD_SANITIZE)")
    endif()
    install(CODE "message(FATAL_ERROR \"zunaudiodevice: not installed: this build has ${_what} in it and a host built without them cannot load it; install the release preset's build instead: cmake --preset release && cmake --build build/release && cmake --install build/release --prefix PREFIX\")"
            ALL_COMPONENTS)
  endif()
  if(WIN32)
    # One GCC runtime serves every DLL and executable: copy it beside them.
    set(ZAD_RUNTIME_DLLS "")
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        file(GLOB path /usr/x86_64-w64-mingw32/lib/${dll} /usr/lib/gcc/x86_64-w64-mingw32/*-posix/${dll})
        list(GET path 0 path)
      endif()
      if(NOT EXISTS "${path}")
        message(FATAL_ERROR "mingw runtime ${dll} not found")
      endif()
      file(COPY ${path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
      list(APPEND ZAD_RUNTIME_DLLS ${path})
    endforeach()
    add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601)
  endif()
endmacro()

# Boost's header-only parts and nlohmann-json. The tree links them as zad_boost and zad_json
# (aliases of Boost::headers and nlohmann_json::nlohmann_json). Boost belongs to the exported
# interface (the public headers use it), so the package names Boost::headers; nlohmann-json is used
# inside zuncore only and is linked privately.
macro(zad_setup_third_party)
  if(CMAKE_CROSSCOMPILING)
    # Only the header-only Boost and nlohmann headers of the build machine, nothing else of /usr/include.
    set(ZAD_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
    file(MAKE_DIRECTORY ${ZAD_THIRD_PARTY_INCLUDE})
    foreach(lib boost nlohmann)
      if(NOT EXISTS ${ZAD_THIRD_PARTY_INCLUDE}/${lib})
        file(CREATE_LINK /usr/include/${lib} ${ZAD_THIRD_PARTY_INCLUDE}/${lib} SYMBOLIC)
      endif()
    endforeach()
    add_library(Boost::headers INTERFACE IMPORTED)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    set_target_properties(Boost::headers nlohmann_json::nlohmann_json PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${ZAD_THIRD_PARTY_INCLUDE})
  else()
    find_package(Boost 1.74 REQUIRED)
    find_package(nlohmann_json 3.10 REQUIRED)
  endif()
  add_library(zad_boost ALIAS Boost::headers)
  add_library(zad_json ALIAS nlohmann_json::nlohmann_json)
  find_package(Threads REQUIRED)
endmacro()

# zad_add_shared_library(<target> EXPORT_MACRO <NAME> EXPORT_HEADER <path relative to the include root>
#                        INCLUDE_ROOT <dir> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# LIBS are part of the library's interface, PRIVATE_LIBS only of its build. The public headers need
# C++20, which a host then gets too (a C++17 host is raised to C++20).
function(zad_add_shared_library target)
  cmake_parse_arguments(A "" "EXPORT_MACRO;EXPORT_HEADER;INCLUDE_ROOT" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set(gen ${CMAKE_BINARY_DIR}/generated/${target}/include)
  generate_export_header(${target} BASE_NAME ${A_EXPORT_MACRO}
    EXPORT_MACRO_NAME ${A_EXPORT_MACRO}_API
    EXPORT_FILE_NAME ${gen}/${A_EXPORT_HEADER})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${A_INCLUDE_ROOT}>
    $<BUILD_INTERFACE:${gen}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(WIN32)
    # zunaudiodevice.dll with its import library zunaudiodevice.dll.a, as the host expects them.
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  else()
    # libzunaudiodevice.so -> libzunaudiodevice.so.0.1 (the soname) -> libzunaudiodevice.so.0.1.0.
    # Until 1.0 the interface may change with every minor version (the package's version file
    # accepts the same minor version only), so the soname carries it.
    if(PROJECT_VERSION_MAJOR EQUAL 0)
      set(_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    else()
      set(_soversion ${PROJECT_VERSION_MAJOR})
    endif()
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${_soversion})
  endif()
endfunction()

macro(zad_setup_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endmacro()

# zad_add_gtest(<target> SOURCES ... [LIBS ...] [NO_MAIN] [PROPERTIES <name> <value> ...])
# The main is zad_test_main (tests/CMakeLists.txt): on Windows it makes the main thread a COM STA.
# Every discovered test gets TIMEOUT 600 and the PROPERTIES (RUN_SERIAL, ENVIRONMENT, ...).
function(zad_add_gtest target)
  cmake_parse_arguments(A "NO_MAIN" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  if(A_NO_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock ${A_LIBS})
  else()
    target_link_libraries(${target} PRIVATE zad_test_main GTest::gmock ${A_LIBS})
  endif()
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 600 ${A_PROPERTIES})
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 ${A_PROPERTIES})
  endif()
endfunction()

# zad_add_stand_in(<lib> [LIBS ...] [PRIVATE_LIBS ...]): one of our stand-ins for the maker's
# libraries, a shared library from include/<lib>/ and src/**/*.cpp (src/win/ only on Windows,
# src/posix/ only elsewhere), with the export macro <LIB>_API from <<lib>/export.h>. A new stand-in
# also goes into ZAD_STAND_INS of cmake/ZadInstall.cmake (installed and exported as <lib>::<lib>).
function(zad_add_stand_in lib)
  cmake_parse_arguments(A "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(WIN32)
    list(FILTER _src EXCLUDE REGEX "/src/posix/")
  else()
    list(FILTER _src EXCLUDE REGEX "/src/win/")
  endif()
  string(TOUPPER ${lib} _macro)
  zad_add_shared_library(${lib}
    EXPORT_MACRO ${_macro} EXPORT_HEADER ${lib}/export.h
    INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/include
    SOURCES ${_src}
    LIBS ${A_LIBS}
    PRIVATE_LIBS ${A_PRIVATE_LIBS})
endfunction()
