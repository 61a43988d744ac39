# Runs the layering check over a clean fixture tree, which must pass, and over copies of it that each
# break one rule with one added line, which must fail with exactly that line reported.
# Run as: cmake -DCHECK=layering.cmake -DFIXTURE=<clean tree> -DWORK=<scratch folder> -P selftest.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var CHECK FIXTURE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DCHECK=<script> -DFIXTURE=<tree> -DWORK=<folder> "
                        "-P selftest.cmake")
  endif()
endforeach()

set(failures 0)

function(run_check tree result_var output_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

# Adds <text> as the last line of <file> (creating it if need be) in a fresh copy of the fixture and
# expects the check to report "<file>:<that line>: <expected>" and nothing else.
function(expect_violation file text expected)
  string(MAKE_C_IDENTIFIER "${file}:${text}" name)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(COPY "${FIXTURE}/" DESTINATION "${tree}")
  file(APPEND "${tree}/${file}" "${text}\n")
  file(READ "${tree}/${file}" content)
  string(REGEX MATCHALL "\n" newlines "${content}")
  list(LENGTH newlines line)
  run_check("${tree}" result output)
  set(want "${file}:${line}: ${expected}")
  string(FIND "${output}" "${want}" at)
  if(result EQUAL 0 OR at EQUAL -1 OR NOT output MATCHES "\n  1 include\\(s\\) or call\\(s\\)")
    message("FAIL: adding '${text}' to ${file} should report only\n  ${want}\n"
            "got (exit ${result}):\n${output}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

run_check("${FIXTURE}" result output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  message("FAIL: the clean fixture should pass silently, got (exit ${result}):\n${output}")
  math(EXPR failures "${failures} + 1")
endif()

# A platform header in the core, in either form and from either side of the platform.
expect_violation(src/kernel/store/log.h "#include <nt/ntddk.h>"
                 "includes <nt/ntddk.h>, a platform header")
expect_violation(src/kernel/nand/request.cpp "#include \"wdf/wdf.h\""
                 "includes \"wdf/wdf.h\", a platform header")
expect_violation(src/kernel/board/board.cpp "#include \"nrvplat/kernel.h\""
                 "includes \"nrvplat/kernel.h\", a platform header")
expect_violation(src/kernel/common/channel.h "#include <pthread.h>"
                 "includes <pthread.h>, a platform header")
# A kernel routine in the core: declared, inline, a macro, and the compiler's atomics.
expect_violation(src/kernel/nand/request.cpp "static void wait() { KeStallExecutionProcessor(1); }"
                 "calls KeStallExecutionProcessor, a kernel routine")
expect_violation(src/kernel/nand/request.cpp "static void nap() { knrv_stall(1'000); KeStallExecutionProcessor(2'000); }"
                 "calls KeStallExecutionProcessor, a kernel routine")
expect_violation(src/kernel/board/board.cpp "static void count(LONG* n) { InterlockedIncrement(n); }"
                 "calls InterlockedIncrement, a kernel routine")
expect_violation(src/kernel/store/tree.cpp "static void fence() { KeMemoryBarrier (); }"
                 "calls KeMemoryBarrier, a kernel routine")
expect_violation(src/kernel/store/tree.cpp "static int bump(int* n) { return __atomic_fetch_add(n, 1, 0); }"
                 "calls __atomic_fetch_add, a compiler atomic")
expect_violation(src/include/nrv/ioctl.h "inline void sync() { __sync_synchronize(); }"
                 "calls __sync_synchronize, a compiler atomic")
# Against the layer order, and a subsystem's internals from outside its folder.
expect_violation(src/kernel/nand/request.cpp "#include \"store/log.h\""
                 "includes \"store/log.h\" of store, above nand")
expect_violation(src/kernel/nrv-port/knrv_sync.cpp "#include \"nand/request.h\""
                 "includes \"nand/request.h\" of nand, above nrv-port")
expect_violation(src/kernel/common/channel.h "#include \"nrv-port/windows/ntdrv/fdo.h\""
                 "includes \"nrv-port/windows/ntdrv/fdo.h\" of ntdrv, above common")
# The kernel services include nothing of the core, not even a services header.
expect_violation(src/kernel/nrv-port/knrv_sync.cpp "#include \"media/media_services.h\""
                 "includes \"media/media_services.h\" of media, above nrv-port")
expect_violation(src/kernel/board/board.cpp "#include \"store/tree_internal.h\""
                 "includes \"store/tree_internal.h\", the internals of src/kernel/store")
# The driver includes nothing of the programs.
expect_violation(src/kernel/store/tree.cpp "#include \"nrvtools/support.h\""
                 "includes \"nrvtools/support.h\", which is no header of the driver")
expect_violation(src/kernel/nrv-port/windows/ntdrv/driver_entry.cpp "#include \"nrvtools/support.h\""
                 "includes \"nrvtools/support.h\", which is no header of the driver or its platform")
# The driver's platform is the kernel and the framework, not the stand-ins beside them.
expect_violation(src/kernel/nrv-port/windows/ntdrv/driver_entry.cpp "#include \"nrvcard/card.h\""
                 "includes \"nrvcard/card.h\", a header of a peer of the driver")
expect_violation(src/kernel/nrv-port/knrv_sync.cpp "#include <win32/windows.h>"
                 "includes <win32/windows.h>, a header of a peer of the driver")
# The shared interface stands alone.
expect_violation(src/include/nrv/ioctl.h "#include \"nrv-port/knrv_sync.h\""
                 "includes \"nrv-port/knrv_sync.h\" into the shared interface")
expect_violation(src/include/nrv/ioctl.h "#include <nt/ntddk.h>"
                 "includes <nt/ntddk.h> into the shared interface")
# The programs and their tests reach the driver only through the shared interface.
expect_violation(src/tools/config/config.cpp "#include \"store/log.h\""
                 "includes \"store/log.h\", a driver header")
expect_violation(src/tools/config/config.cpp "#include \"nrvplat/kernel.h\""
                 "includes \"nrvplat/kernel.h\", neither the programs' own")
expect_violation(src/tools/config/config.cpp "#include <strings.h>"
                 "includes <strings.h>, neither the programs' own")
expect_violation(tests/src/tools/config/config_test.cpp "#include \"common/channel.h\""
                 "includes \"common/channel.h\", a driver header, into a test of the programs")
# The stand-ins never build the driver in.
expect_violation(platform/card/src/card.cpp "#include \"nand/request.h\""
                 "includes \"nand/request.h\", a driver header, into the platform")
# A source outside every layer cannot be placed.
expect_violation(src/kernel/loose.cpp "int loose_counter = 0;" "lies in no folder of the driver")
expect_violation(src/kernel/nrv-port/windows/loose.cpp "int loose_counter = 0;"
                 "lies in no folder of the driver")

file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the layering check failed")
endif()
