# Test-support programs shared by the test directories (tests/support/).
#
# kvl_add_kvlsrv_stub(<target> DIR <dir> [SERVICE <n>] [PROGRAM <path>]
#                     [DEPENDS <targets>...])
#   Builds the launcher stand-in as <dir>/kvlsrv, for tests that put <dir>
#   first on PATH.  With PROGRAM it executes that server and accepts only
#   service <n> (any when SERVICE is left out); without PROGRAM the tests name
#   the server in KVL_TEST_SERVICE and the service in KVL_TEST_SERVICENO,
#   <n> being the service when that is unset.  DEPENDS: the servers it
#   executes, built before it.
set(KVL_TEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/support)
function(kvl_add_kvlsrv_stub target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR;SERVICE;PROGRAM" "DEPENDS")
  add_executable(${target} ${KVL_TEST_SUPPORT_DIR}/kvlsrv_stub.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME kvlsrv RUNTIME_OUTPUT_DIRECTORY ${arg_DIR})
  if(DEFINED arg_SERVICE)
    target_compile_definitions(${target} PRIVATE KVL_STUB_SERVICE=${arg_SERVICE})
  endif()
  if(DEFINED arg_PROGRAM)
    target_compile_definitions(${target} PRIVATE KVL_STUB_PROGRAM="${arg_PROGRAM}")
  endif()
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
endfunction()

# kvl_add_4gl_test_deps(<test> LAUNCHER <stub> [DEFINITIONS <defs>...]
#                       [DEPENDS <targets>...])
#   Wires a test that runs compiled 4GL (tests/run4gl.h) through the launcher
#   stand-in <stub>: it is given KVL_LAUNCHER_DIR, KVL_TRTBUILD, KVL_KORVAL
#   and DEFINITIONS, and is built after them and DEPENDS.  Without the
#   stand-in, the compiler or the engine it is left out of the build.
function(kvl_add_4gl_test_deps test)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LAUNCHER" "DEFINITIONS;DEPENDS")
  if(NOT TARGET ${test})
    return()
  endif()
  if(TARGET ${arg_LAUNCHER} AND TARGET korval AND EXISTS ${PROJECT_SOURCE_DIR}/devtools/trtbuild/CMakeLists.txt)
    target_compile_definitions(${test} PRIVATE
                               KVL_LAUNCHER_DIR="$<TARGET_FILE_DIR:${arg_LAUNCHER}>"
                               KVL_TRTBUILD="$<TARGET_FILE:trtbuild>"
                               KVL_KORVAL="$<TARGET_FILE:korval>"
                               ${arg_DEFINITIONS})
    add_dependencies(${test} ${arg_LAUNCHER} trtbuild korval ${arg_DEPENDS})
  else()
    set_target_properties(${test} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
