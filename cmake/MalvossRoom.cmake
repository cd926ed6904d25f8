# One static library per room (a folder under src/ or testing/), named after its path:
# src/agentd/protocol -> malvoss_agentd_protocol. Sources are the folder's *.cpp files; the
# *_test.cpp files beside them form the room's one GoogleTest binary.
#
# Test suites whose name ends in "Integration" talk to real servers and carry the CTest label
# "integration"; all others are "unit".
#
# UNITY compiles the library's sources in unity batches (see MALVOSS_UNITY below); UNITY_SKIP
# names sources that compile alone: one that is slow enough to deserve a core of its own, or one
# whose file-local names meet another file's. UNITY_GROUPS instead names the batches, one quoted
# list of files each, so that files whose file-local names meet go to different batches; files in
# no group compile alone.
#
#   malvoss_room([NAME name] [DEPS target...] [TEST_DEPS target...]
#                [UNITY [UNITY_SKIP file...] [UNITY_GROUPS "file..." "file..."...]])

# Unity batches cut the build of the rooms that ask for them to about half: the heavy headers
# (Asio, Beast, Boost.JSON) are read, and their templates compiled, once per batch rather than
# once per file. Off gives the one-file-per-object build, for editing one file of a large room.
option(MALVOSS_UNITY "Compile the rooms that ask for it in unity batches" ON)
set(MALVOSS_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

function(malvoss_room)
  cmake_parse_arguments(ROOM "UNITY" "NAME" "DEPS;TEST_DEPS;UNITY_SKIP;UNITY_GROUPS" ${ARGN})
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
  if(ROOM_UNITY AND sources AND MALVOSS_UNITY)
    set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MALVOSS_UNITY_BATCH})
    foreach(skip IN LISTS ROOM_UNITY_SKIP)
      set_source_files_properties("${skip}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    if(ROOM_UNITY_GROUPS)
      set_target_properties(${lib} PROPERTIES UNITY_BUILD_MODE GROUP)
      set(group 0)
      foreach(files IN LISTS ROOM_UNITY_GROUPS)
        math(EXPR group "${group} + 1")
        separate_arguments(files)
        set_source_files_properties(${files} PROPERTIES UNITY_GROUP "batch${group}")
      endforeach()
    endif()
    # The files of a batch are not headers: a file-local type inside a coroutine frame is
    # reported as if a header had leaked it.
    target_compile_options(${lib} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${lib} ${scope} ${ROOM_DEPS})
  set_property(GLOBAL APPEND PROPERTY MALVOSS_ROOMS ${lib})

  if(test_sources)
    set(test_bin "${lib}_test")
    add_executable(${test_bin} ${test_sources})
    target_link_libraries(${test_bin} PRIVATE ${lib} ${ROOM_TEST_DEPS} GTest::gtest_main GTest::gmock)
    # Listing a test binary's tests loads the whole executable: with a cold disk cache and every
    # binary listed at once when ctest starts, it took over the default 5 s.
    gtest_discover_tests(${test_bin}
      TEST_FILTER "-*Integration.*"
      PROPERTIES LABELS unit
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120)
    gtest_discover_tests(${test_bin}
      TEST_FILTER "*Integration.*"
      PROPERTIES LABELS integration
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120)
  endif()
endfunction()
