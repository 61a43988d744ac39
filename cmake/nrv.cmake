# Warnings are errors in the system and in the stand-ins; tests only warn.
function(nrv_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One test executable per *_test.cpp of a folder, registered with ctest. LABELS apply to every one;
# CONCURRENT names the stems that also run in the thread-sanitizer stage.
function(nrv_test_dir prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;CONCURRENT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${prefix}_${stem})
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    target_link_libraries(${name} PRIVATE ${T_LIBS} nrv_test_support GTest::gtest GTest::gmock GTest::gtest_main
                          Threads::Threads)
    set(props TIMEOUT 300)
    set(labels ${T_LABELS})
    if(stem IN_LIST T_CONCURRENT)
      list(APPEND labels concurrency)
    endif()
    if(labels)
      list(APPEND props LABELS "${labels}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()
