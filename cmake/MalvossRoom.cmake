# One static library per room (a folder under src/ or testing/), named after its path:
# src/agentd/protocol -> malvoss_agentd_protocol. Sources are the folder's *.cpp files; the
# *_test.cpp files beside them form the room's one GoogleTest binary.
#
# Test suites whose name ends in "Integration" talk to real servers and carry the CTest label
# "integration"; all others are "unit".
#
#   malvoss_room([NAME name] [DEPS target...] [TEST_DEPS target...])
function(malvoss_room)
  cmake_parse_arguments(ROOM "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ROOM_NAME)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
    if(rel MATCHES "^\\.\\.")
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    string(REPLACE "/" "_" ROOM_NAME "${rel}")
  endif()
  set(lib "malvoss_${ROOM_NAME}")

  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM sources ${test_sources})
  endif()

  if(sources)
    add_library(${lib} STATIC ${sources})
    set(scope PUBLIC)
    set_target_properties(${lib} PROPERTIES LINKER_LANGUAGE CXX)
  else()
    # A room of headers only.
    add_library(${lib} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${lib} ${scope} "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${lib} ${scope} ${ROOM_DEPS})
  set_property(GLOBAL APPEND PROPERTY MALVOSS_ROOMS ${lib})

  if(test_sources)
    set(test_bin "${lib}_test")
    add_executable(${test_bin} ${test_sources})
    target_link_libraries(${test_bin} PRIVATE ${lib} ${ROOM_TEST_DEPS} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${test_bin}
      TEST_FILTER "-*Integration.*"
      PROPERTIES LABELS unit
      DISCOVERY_MODE PRE_TEST)
    gtest_discover_tests(${test_bin}
      TEST_FILTER "*Integration.*"
      PROPERTIES LABELS integration
      DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
