# Helpers shared by every target of the project.

# Warnings as errors apply to our own code only; library headers come in as system headers.
# g++ 12 reports Asio's coroutine frames (their own operator new and delete) as mismatched
# allocations whenever it inlines a frame's destruction, and at -O2 it reports std::string
# concatenation as overlapping copies (-Wrestrict): both false positives.
function(morvantel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-mismatched-new-delete
    -Wno-restrict)
  # In a unity build the batch is the main file and each source in it counts as a header, where g++ takes a
  # class that holds a type of the file's anonymous namespace for one that breaks the one-definition rule.
  target_compile_options(${target} PRIVATE $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
endfunction()

# Sources of a library folder, without the other platform's implementation folders.
function(morvantel_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(WIN32)
    list(FILTER found EXCLUDE REGEX "/Posix/")
  else()
    list(FILTER found EXCLUDE REGEX "/Windows/")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A program that runs before others' own code (or that observes their first steps): no sanitizer runtime
# and no shared libraries to load, so its start costs an exec and little more.
function(morvantel_bare_program target)
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_compile_options(${target} PRIVATE -O2)
  target_link_options(${target} PRIVATE -static)
  morvantel_warnings(${target})
endfunction()

# A copy of morvantel-child-start beside `target`, a program that starts children under a raised limit.
function(morvantel_child_start_beside target)
  if(NOT TARGET morvantel-child-start)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:morvantel-child-start> $<TARGET_FILE_DIR:${target}>)
  add_dependencies(${target} morvantel-child-start)
endfunction()

# Compile options of the test programs' own code, after the build type's: the test build compiles them at
# -O0, which under the sanitizers takes far less time than -O1. The project's libraries, whose code the tests
# check, and the shared fixtures keep the build type's level: the stand-in hub and servers move megabytes in
# some tests, at -O0 several times slower, and would then decide those tests' outcome on a busy machine.
set(MORVANTEL_TEST_FLAGS "" CACHE STRING "Compile options of the test programs' own code (the test build: -O0)")
function(morvantel_test_unit target)
  separate_arguments(flags UNIX_COMMAND "${MORVANTEL_TEST_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
endfunction()
