# One library per top source folder: every .cpp of the folder and its layer
# folders, headers included from src/ ("Common/Time/UTCTime.h"). "EXCLUDE <sub>" leaves out a
# layer folder that is a library of its own (Morvane/Forms).
function(morvane_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "EXCLUDE" "")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${folder}/${ARG_EXCLUDE}/")
  endif()
  set(libs ${ARG_UNPARSED_ARGUMENTS})
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${libs})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${libs})
endfunction()

# One test executable per library, from tests/<folder>/ and its layer folders (not their
# Programs/ folders: programs the tests start, built on their own). Suites whose name ends in
# "Threads" are labelled threads, those ending in "Slow" slow, the rest unit. Suites ending in
# "Generated" read a generator's output and get their own CTest entry beside its fixture.
function(morvane_tests name folder)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "EXCLUDE" "")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/Programs/")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${folder}/${ARG_EXCLUDE}/")
  endif()
  set(libs ${ARG_UNPARSED_ARGUMENTS})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${libs} morvane_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "*Threads.*:*Threads/*"
    PROPERTIES LABELS threads TIMEOUT 600)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "*Slow.*:*Slow/*"
    PROPERTIES LABELS slow TIMEOUT 900 COST 100)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_FILTER "-*Threads.*:*Threads/*:*Slow.*:*Slow/*:*Generated.*"
    PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
