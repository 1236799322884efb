# cmake -DZUNHOST=<zunhost> -P check_selftest.cmake
# zunhost selftest passes with every case and selects nothing; --case runs one case; an unknown
# case lists the five and exits 2.
cmake_minimum_required(VERSION 3.25)

function(run_zunhost expected_rc)
  execute_process(COMMAND ${ZUNHOST} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expected_rc)
    message(FATAL_ERROR "zunhost ${ARGN}: exit ${rc}, not ${expected_rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_text text where)
  string(FIND "${${where}}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "\"${text}\" missing from:\n${${where}}")
  endif()
endfunction()

run_zunhost(0 selftest)
foreach(text "Found following devices in class" "[       OK ] SelectDevices" "DeviceClass:null"
             "Primer test done" "TestSerialization360 test done" "5 case(s): 5 passed, 0 failed")
  expect_text("${text}" out)
endforeach()
string(FIND "${out}" "Selecting " selected)
if(NOT selected EQUAL -1)
  message(FATAL_ERROR "without sound hardware nothing can be selected:\n${out}")
endif()

run_zunhost(0 selftest --case SelectDevices)
expect_text("1 case(s): 1 passed, 0 failed" out)

run_zunhost(2 selftest --case Nope)
expect_text("GetDeviceList SelectDevices PopulateDeviceProperties TestPrimer TestSerialization" err)
message(STATUS "zunhost selftest passed")
