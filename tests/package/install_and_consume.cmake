# Tries the installed package as a host's build sees it. cmake -P with MODE and WORK_DIR:
#
#   MODE=linux    builds the tree with the release preset in WORK_DIR/release (SOURCE_DIR, kept
#                 between runs), installs it into WORK_DIR/prefix, runs the installed zunhost, and
#                 builds and runs the host in CONSUMER_DIR twice: with CMake (find_package) and
#                 with a plain compiler call on `pkg-config --cflags --libs zunaudiodevice`
#                 (CXX_COMPILER, PKG_CONFIG, JOBS).
#   MODE=windows  installs BUILD_DIR (a mingw build) into WORK_DIR/prefix, runs the installed
#                 zunhost.exe, and cross-builds the host with TOOLCHAIN_FILE and runs it under
#                 EMULATOR, the package's bin/ on Wine's PATH.
#   MODE=refused  expects the install of BUILD_DIR (a sanitised build) to fail, saying why, and to
#                 leave nothing in the prefix.
#
# The host builds see nothing but the prefix (no package registry); the CMake host is C++17.
cmake_minimum_required(VERSION 3.25)

set(_prefix "${WORK_DIR}/prefix")
set(_host "${WORK_DIR}/host")
file(REMOVE_RECURSE "${_prefix}" "${_host}")
file(MAKE_DIRECTORY "${_host}")

# run(<what> COMMAND...): runs the command, fails with its output unless it exits with 0; its
# output is left in `output`.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# expect(<what> <regex>): the last run's output matches, every run of blanks and line breaks in it
# taken as one blank (CMake wraps its messages).
function(expect what regex)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${output}")
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: output does not match '${regex}':\n${output}")
  endif()
endfunction()

# The CMake host: configure against the prefix alone, check where the package came from, build.
function(build_cmake_host)
  run("host configure" ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${_host}/cmake" -G Ninja
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=${_prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      ${ARGN})
  file(STRINGS "${_host}/cmake/CMakeCache.txt" dir REGEX "^zunaudiodevice_DIR:")
  string(REGEX REPLACE "^[^=]*=" "" dir "${dir}")
  cmake_path(IS_PREFIX _prefix "${dir}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "the host found zunaudiodevice in '${dir}', not in ${_prefix}")
  endif()
  run("host build" ${CMAKE_COMMAND} --build "${_host}/cmake")
endfunction()

if(MODE STREQUAL "refused")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${_prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(rc EQUAL 0)
    message(FATAL_ERROR "a sanitised build was installed:\n${output}")
  endif()
  expect("install" "not installed: this build has .*Sanitizer.*cmake --install build/release")
  file(GLOB_RECURSE installed "${_prefix}/*")
  if(installed)
    message(FATAL_ERROR "the refused install left files: ${installed}")
  endif()
  message(STATUS "refused: ${output}")

elseif(MODE STREQUAL "linux")
  run("release configure" ${CMAKE_COMMAND} -S "${SOURCE_DIR}" --preset release -B "${WORK_DIR}/release"
      -DZAD_BUILD_BENCH=OFF)
  run("release build" ${CMAKE_COMMAND} --build "${WORK_DIR}/release" -j ${JOBS})
  run("install" ${CMAKE_COMMAND} --install "${WORK_DIR}/release" --prefix "${_prefix}")

  run("installed zunhost" "${_prefix}/bin/zunhost" list)
  expect("installed zunhost" "[0-9]+\\. class null +Null Device \\(--class null or --class [0-9]+\\)")

  build_cmake_host("-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
  run("CMake host" "${_host}/cmake/zad_consumer")
  expect("CMake host" "^consumer: C\\+\\+ 202002, classes .*null")
  message(STATUS "CMake host: ${output}")

  # As a host without CMake would: the compiler's default standard, the flags from pkg-config,
  # the libraries found through LD_LIBRARY_PATH.
  set(ENV{PKG_CONFIG_PATH} "${_prefix}/lib/pkgconfig")
  run("pkg-config" "${PKG_CONFIG}" --cflags --libs zunaudiodevice)
  string(STRIP "${output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("pkg-config host build" "${CXX_COMPILER}" "${CONSUMER_DIR}/main.cpp" -o "${_host}/pkg-config-host" ${flags})
  run("pkg-config host" ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${_prefix}/lib" "${_host}/pkg-config-host")
  expect("pkg-config host" "^consumer: C\\+\\+ 202002, classes .*null")
  message(STATUS "pkg-config host: ${output}")

elseif(MODE STREQUAL "windows")
  run("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${_prefix}")

  run("installed zunhost" ${EMULATOR} "${_prefix}/bin/zunhost.exe" list)
  expect("installed zunhost" "[0-9]+\\. class null +Null Device \\(--class null or --class [0-9]+\\)")

  build_cmake_host("-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
  # The package's DLLs and the GCC runtime beside them, on the PATH as a Windows user has them.
  string(REPLACE "/" "\\" bin "Z:${_prefix}/bin")
  run("Windows host" ${CMAKE_COMMAND} -E env "WINEPATH=${bin}" ${EMULATOR} "${_host}/cmake/zad_consumer.exe")
  expect("Windows host" "^consumer: C\\+\\+ 202002, classes .*null")
  message(STATUS "Windows host: ${output}")

else()
  message(FATAL_ERROR "MODE must be linux, windows or refused")
endif()
