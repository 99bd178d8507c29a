# keplo_package(NAME [DEPS targets...] [TEST_DEPS targets...] [SHARDS n])
#
# One package = one folder under src/. Every .cpp in the folder except *_test.cpp
# goes into the static library keplo_NAME; every *_test.cpp goes into the test
# executable NAME_test, registered with CTest. The folder's parent (src/) is the
# include root, so headers are included as "base/error.h", "store/store.h".
# NAME may contain slashes for nested packages ("agents/claude"): the target
# names then use underscores (keplo_agents_claude, agents_claude_test).
# SHARDS n registers a long test executable as n CTest tests, each running
# every n-th of its tests (GoogleTest's sharding), so ctest -j runs them side
# by side.
function(keplo_package name)
  cmake_parse_arguments(P "" "SHARDS" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  string(REPLACE "/" "_" id "${name}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(keplo_${id} STATIC ${srcs} ${P_EXTRA_SOURCES})
  target_include_directories(keplo_${id} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(keplo_${id} PUBLIC ${P_DEPS})
  keplo_warnings(keplo_${id})
  if(tests)
    add_executable(${id}_test ${tests})
    target_link_libraries(${id}_test PRIVATE keplo_${id} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Fixtures are found from the build's knowledge of the source tree, so the
    # test runs from any working folder (base/testing.h: TestData()).
    target_compile_definitions(${id}_test PRIVATE
      KEPLO_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata" KEPLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    keplo_warnings(${id}_test)
    if(P_SHARDS AND P_SHARDS GREATER 1)
      math(EXPR last "${P_SHARDS} - 1")
      foreach(k RANGE ${last})
        add_test(NAME ${id}_test_${k} COMMAND ${id}_test --gtest_brief=1)
        set_tests_properties(${id}_test_${k} PROPERTIES TIMEOUT 600
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${k}")
      endforeach()
    else()
      add_test(NAME ${id}_test COMMAND ${id}_test --gtest_brief=1)
      set_tests_properties(${id}_test PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
