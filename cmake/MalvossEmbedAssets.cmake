# Embeds a folder's files into a target at build time:
#
#   malvoss_embed_assets(<target> <dir> [NAME <name>] [ONLY <subdir>])
#
# generates a source that carries every file under <dir> (or only those under <dir>/<subdir>, still
# named relative to <dir>, so a package folder's sources and node_modules stay out) (the bytes go in through the
# assembler's .incbin, so large trees cost no compile time) and defines
# `const malvoss::platform::EmbeddedFs& malvoss::embedded::<name>()` (declare it with
# MALVOSS_EMBEDDED_ASSETS(<name>) from platform/httpd/static_files.hpp). <name> defaults to
# <target>_<last folder name>. Adding or removing files re-runs the configure step; changing one
# rebuilds the source, whose text carries each file's digest so that compiler caches see the change.
set(MALVOSS_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake")

function(malvoss_embed_assets target dir)
  cmake_parse_arguments(EMBED "" "NAME;ONLY" "" ${ARGN})
  get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT EMBED_NAME)
    get_filename_component(leaf "${dir}" NAME)
    set(EMBED_NAME "${target}_${leaf}")
  endif()
  string(MAKE_C_IDENTIFIER "${EMBED_NAME}" EMBED_NAME)
  set(root "${dir}")
  if(EMBED_ONLY)
    set(root "${dir}/${EMBED_ONLY}")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${root}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${EMBED_NAME}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${dir}" "-DONLY=${EMBED_ONLY}" "-DOUT=${out}" "-DNAME=${EMBED_NAME}" -P "${MALVOSS_EMBED_SCRIPT}"
    DEPENDS ${files} "${MALVOSS_EMBED_SCRIPT}"
    COMMENT "Embedding ${dir}"
    VERBATIM)
  # The generated source lives in an object library of its own with no link dependencies: a
  # custom command waits for every library its target links, and every object that depends on
  # the target waits for the command, so in the target itself it would hold half the build
  # behind the slowest library. The compile settings are the target's, read, not linked.
  set(objects "${target}_embed_${EMBED_NAME}")
  add_library(${objects} OBJECT "${out}")
  target_include_directories(${objects} PRIVATE "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  target_compile_definitions(${objects} PRIVATE "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  target_sources(${target} PRIVATE "$<TARGET_OBJECTS:${objects}>")
endfunction()
