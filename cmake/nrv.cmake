option(NRV_TEST_UNITY "Compile each test executable from batches of its files" ON)
option(NRV_LLD "Link with lld when it is installed" ON)

# lld links a test executable in about half the default linker's time; linking is a small part of a
# stage either way.
if(NRV_LLD)
  find_program(NRV_LLD_PROGRAM ld.lld)
  if(NRV_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Warnings are errors in the system and in the stand-ins; tests only warn.
function(nrv_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The compile settings every test executable shares, and with them gtest's header, precompiled once by
# nrv_test_pch and reused by all of them. Under ccache a precompiled header only hits with these
# sloppiness settings and -fpch-preprocess.
function(nrv_test_compile target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -fpch-preprocess)
  # The undefined-behaviour checks are for the system, the stand-ins and the test rigs, which keep them:
  # in a test file they double its compile time.
  if(NRV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest Threads::Threads)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# The owner of the tests' precompiled header: an empty program that every stage builds first.
function(nrv_test_pch)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/nrv_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "int main() { return 0; }\n")
  add_executable(nrv_test_pch EXCLUDE_FROM_ALL ${src})
  nrv_test_compile(nrv_test_pch)
  target_precompile_headers(nrv_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# Under NRV_TEST_UNITY the files of a test executable are compiled in batches of about eight, each batch
# one translation unit: the gtest, sanitizer and system headers are then compiled once a batch, not once
# a file. A file's batch follows from its own name and the number of batches (rendezvous hashing), not
# from its place in the folder: a new file joins one batch and leaves the others as they were, and when
# the count of batches grows, only the files that the new batch takes move. Two files of one batch must
# not both define a file-scope name (in an anonymous namespace too) or a macro the other uses; a file
# that cannot share a batch is marked in its folder's CMakeLists.txt, before nrv_test_dir:
#   set_source_files_properties(that_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Files with compile options of their own, and files added to the executable later, are compiled alone.
# -DNRV_TEST_UNITY=OFF compiles every file alone, which tells a collision from a fault of the file.
function(nrv_test_unity name srcs)
  set(files)
  foreach(src ${srcs})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    if(NOT skip AND NOT opts)
      list(APPEND files ${src})
    endif()
  endforeach()
  list(LENGTH files n)
  if(n LESS 2)
    return()
  endif()
  math(EXPR batches "(${n} + 7) / 8")
  math(EXPR last "${batches} - 1")
  foreach(src ${files})
    get_filename_component(stem ${src} NAME_WE)
    set(best "")
    foreach(b RANGE ${last})
      string(SHA1 weight "${stem}/${b}")
      if(best STREQUAL "" OR weight STRGREATER best)
        set(best ${weight})
        set(group ${b})
      endif()
    endforeach()
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# One test executable of the given sources, every test in it registered with ctest on its own.
function(nrv_test_executable name srcs concurrent libs labels)
  add_executable(${name} ${srcs})
  nrv_test_compile(${name})
  if(NRV_TEST_UNITY)
    nrv_test_unity(${name} "${srcs}")
  endif()
  target_precompile_headers(${name} REUSE_FROM nrv_test_pch)
  # A file compiled with options of its own is compiled without the shared header, which was not.
  foreach(src ${srcs})
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    if(opts)
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${libs} nrv_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  if(concurrent)
    list(APPEND labels concurrency)
    list(REMOVE_DUPLICATES labels)
    set_property(GLOBAL APPEND PROPERTY NRV_CONCURRENCY_TESTS ${name})
  elseif(NRV_TSAN)
    # The thread-sanitizer build runs only the concurrency tests: the others are neither built nor listed.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(props TIMEOUT 300)
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# The tests of a folder, every *_test.cpp in it: linked into one executable <prefix>_tests, and those
# that also run in the thread-sanitizer stage (the CONCURRENT stems, or all under LABELS concurrency)
# into a second, <prefix>_concurrency_tests, which is what that stage builds. LABELS apply to every test.
# EXCLUDE names stems that the folder builds into executables of their own.
# Sets NRV_TEST_TARGETS to the executables; nrv_test_target names the one that holds a file's tests.
function(nrv_test_dir prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;CONCURRENT;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(plain)
  set(concurrent)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST T_EXCLUDE)
      continue()
    endif()
    if(stem IN_LIST T_CONCURRENT OR "concurrency" IN_LIST T_LABELS)
      list(APPEND concurrent ${src})
      set(name ${prefix}_concurrency_tests)
    else()
      list(APPEND plain ${src})
      set(name ${prefix}_tests)
    endif()
    set_property(DIRECTORY PROPERTY NRV_TEST_TARGET_${stem} ${name})
  endforeach()
  set(targets)
  foreach(group "plain;${prefix}_tests;OFF" "concurrent;${prefix}_concurrency_tests;ON")
    list(GET group 0 kind)
    list(GET group 1 name)
    list(GET group 2 is_concurrent)
    if(NOT ${kind})
      continue()
    endif()
    if(TARGET ${name})
      message(FATAL_ERROR "test executable ${name} is made twice: give ${CMAKE_CURRENT_SOURCE_DIR} another prefix")
    endif()
    nrv_test_executable(${name} "${${kind}}" ${is_concurrent} "${T_LIBS}" "${T_LABELS}")
    list(APPEND targets ${name})
  endforeach()
  set(NRV_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# Sets var to the test executable that holds <stem>.cpp of this folder, or to nothing without that file.
function(nrv_test_target var stem)
  get_property(name DIRECTORY PROPERTY NRV_TEST_TARGET_${stem})
  set(${var} ${name} PARENT_SCOPE)
endfunction()

# The concurrency tests and nothing else: what the thread-sanitizer stage builds.
function(nrv_concurrency_target)
  get_property(tests GLOBAL PROPERTY NRV_CONCURRENCY_TESTS)
  add_custom_target(nrv_concurrency_tests)
  if(tests)
    add_dependencies(nrv_concurrency_tests ${tests})
  endif()
endfunction()
