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

macro(zad_setup_third_party)
  add_library(zad_boost INTERFACE)
  add_library(zad_json INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    # Only the header-only Boost and nlohmann headers of the build machine, nothing else of /usr/include.
    set(_tp ${CMAKE_BINARY_DIR}/third-party-include)
    file(MAKE_DIRECTORY ${_tp})
    foreach(lib boost nlohmann)
      if(NOT EXISTS ${_tp}/${lib})
        file(CREATE_LINK /usr/include/${lib} ${_tp}/${lib} SYMBOLIC)
      endif()
    endforeach()
    target_include_directories(zad_boost SYSTEM INTERFACE $<BUILD_INTERFACE:${_tp}>)
    target_include_directories(zad_json SYSTEM INTERFACE $<BUILD_INTERFACE:${_tp}>)
  else()
    find_package(Boost 1.74 REQUIRED)
    find_package(nlohmann_json 3.10 REQUIRED)
    target_link_libraries(zad_boost INTERFACE Boost::boost)
    target_link_libraries(zad_json INTERFACE nlohmann_json::nlohmann_json)
  endif()
  target_compile_definitions(zad_boost INTERFACE BOOST_ALL_NO_LIB BOOST_BIND_GLOBAL_PLACEHOLDERS)
  find_package(Threads REQUIRED)
endmacro()

# zad_add_shared_library(<target> EXPORT_MACRO <NAME> EXPORT_HEADER <path relative to the include root>
#                        INCLUDE_ROOT <dir> SOURCES ... [LIBS ...])
function(zad_add_shared_library target)
  cmake_parse_arguments(A "" "EXPORT_MACRO;EXPORT_HEADER;INCLUDE_ROOT" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set(gen ${CMAKE_BINARY_DIR}/generated/${target}/include)
  generate_export_header(${target} BASE_NAME ${A_EXPORT_MACRO}
    EXPORT_MACRO_NAME ${A_EXPORT_MACRO}_API
    EXPORT_FILE_NAME ${gen}/${A_EXPORT_HEADER})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${A_INCLUDE_ROOT}>
    $<BUILD_INTERFACE:${gen}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${A_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" VERSION ${PROJECT_VERSION})
  if(WIN32)
    set_target_properties(${target} PROPERTIES VERSION "")
  endif()
endfunction()

macro(zad_setup_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
endmacro()

# zad_add_gtest(<target> SOURCES ... [LIBS ...] [NO_MAIN])
function(zad_add_gtest target)
  cmake_parse_arguments(A "NO_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  if(A_NO_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock ${A_LIBS})
  else()
    target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock ${A_LIBS})
  endif()
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# zad_add_stand_in(<lib> [LIBS ...]): one of our stand-ins for the maker's libraries, a shared library
# from include/<lib>/ and src/**/*.cpp (src/win/ only on Windows, src/posix/ only elsewhere), with the
# export macro <LIB>_API from <<lib>/export.h>.
function(zad_add_stand_in lib)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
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
    LIBS ${A_LIBS})
endfunction()
