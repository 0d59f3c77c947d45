# kvl_add_golden_tests(<dir>)
# Golden-file tests of the language: every <name>.kvs in <dir> (a 4GL
# source) beside its expected output <name>.out becomes one CTest test
# golden_<dir>_<name>.  The test compiles the source with trtbuild into a
# fresh work folder, runs it with korval and compares what korval writes on
# its standard output with <name>.out byte for byte (cmake/KvlGoldenRun.cmake
# does the run; a mismatch shows both texts).  A source without its .out
# file stops the configuration.
#
# A folder <name>.d beside the source is a fixture: its contents are copied
# into the application folder before the compilation (FIL/*.srf dictionary
# sources become FIL/*.fde through the test program kvl_mkfde, ECR/*.srm
# screen sources become ECR/*.msk through mskbuild).
# A fixture holding ora.sql reads tables through the relational server:
# its statements make the tables in the embedded database first (the test
# program kvl_orasql), and the launcher stand-in that executes qsvora comes
# first on PATH.  A file <name>.tra beside the source holds lines that the
# server's trace must contain; a file <name>.dbq holds statements the
# sqlite3 shell runs on the database file after the run, whose output must
# equal <name>.dbo.
#
# A file <name>.use in place of <name>.kvs names, on its first line, a
# source of the folder that several cases share (each with its own
# fixture and expected output), so one process runs against several
# drivers.
#
# Every case runs twice: with the processes compiled into the folder's
# archive (golden_<dir>_<name>) and as single TRT/NAME.kvl files under
# KVLNOAR (golden_<dir>_<name>_noar).
#
# Until the targets trtbuild and korval both exist this adds nothing, so a
# folder of golden files may land before the programs.  Call it after the
# programs' directories are added (the top CMakeLists calls it for
# tests/golden/).
set(KVL_GOLDEN_RUNNER ${CMAKE_CURRENT_LIST_DIR}/KvlGoldenRun.cmake)

function(kvl_add_golden_tests dir)
  if(KVL_FUZZ OR NOT TARGET trtbuild OR NOT TARGET korval)
    return()
  endif()
  get_filename_component(_dir ${dir} ABSOLUTE)
  file(GLOB _sources CONFIGURE_DEPENDS ${_dir}/*.kvs ${_dir}/*.use)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
  string(REPLACE "/" "_" _prefix "${_rel}")
  find_program(KVL_SQLITE3 sqlite3)
  foreach(_case ${_sources})
    get_filename_component(_name ${_case} NAME_WE)
    set(_src ${_case})
    if(_case MATCHES "\\.use$")
      file(STRINGS ${_case} _shared LIMIT_COUNT 1)
      set(_src ${_dir}/${_shared})
      if(NOT EXISTS ${_src})
        message(FATAL_ERROR "golden test ${_case} names no source of ${_dir}")
      endif()
    endif()
    if(NOT EXISTS ${_dir}/${_name}.out)
      message(FATAL_ERROR "golden test ${_case} has no expected output ${_name}.out")
    endif()
    set(_fixture "")
    if(IS_DIRECTORY ${_dir}/${_name}.d)
      if(NOT TARGET kvl_mkfde)
        continue()
      endif()
      set(_fixture -DFIXTURE=${_dir}/${_name}.d -DMKFDE=$<TARGET_FILE:kvl_mkfde>)
      file(GLOB _srms ${_dir}/${_name}.d/ECR/*.srm)
      if(_srms)
        if(NOT TARGET mskbuild)
          continue()
        endif()
        list(APPEND _fixture -DMSKBUILD=$<TARGET_FILE:mskbuild>)
      endif()
      if(EXISTS ${_dir}/${_name}.d/ora.sql)
        if(NOT TARGET kvl_orasql OR NOT TARGET kvl_golden_kvlsrv)
          continue()
        endif()
        list(APPEND _fixture -DORASQL=$<TARGET_FILE:kvl_orasql>
             -DLAUNCHER_DIR=$<TARGET_FILE_DIR:kvl_golden_kvlsrv>)
        if(KVL_SQLITE3)
          list(APPEND _fixture -DSQLITE3=${KVL_SQLITE3})
        endif()
      endif()
    endif()
    foreach(_mode archive noar)
      set(_test golden_${_prefix}_${_name})
      set(_noar "")
      if(_mode STREQUAL noar)
        set(_test ${_test}_noar)
        set(_noar -DNOAR=1)
      endif()
      add_test(NAME ${_test}
        COMMAND ${CMAKE_COMMAND}
          -DTRTBUILD=$<TARGET_FILE:trtbuild>
          -DKORVAL=$<TARGET_FILE:korval>
          -DSOURCE=${_src}
          -DEXPECTED=${_dir}/${_name}.out
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/golden/${_test}
          -DKVLDIR=${PROJECT_SOURCE_DIR}/kvldir
          ${_fixture} ${_noar}
          -P ${KVL_GOLDEN_RUNNER})
      set_tests_properties(${_test} PROPERTIES TIMEOUT 120 LABELS golden)
    endforeach()
  endforeach()
endfunction()
