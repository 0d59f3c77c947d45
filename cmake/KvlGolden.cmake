# kvl_add_golden_tests(<dir>)
# Golden-file tests of the language: every <name>.kvs in <dir> (a 4GL
# source) beside its expected output <name>.out becomes two CTest tests,
# golden_<dir>_<name> loading the process from the folder's archive and
# golden_<dir>_<name>_noar from its single compiled file (KVLNOAR).  The test compiles the source with trtbuild into a
# fresh work folder, runs it with korval and compares what korval writes on
# its standard output with <name>.out byte for byte (cmake/KvlGoldenRun.cmake
# does the run; a mismatch shows both texts).  A source without its .out
# file stops the configuration.
#
# A folder <name>.d beside the source is a fixture: its contents are copied
# into the application folder before the compilation (FIL/*.srf dictionary
# sources become FIL/*.fde through the test program kvl_mkfde).
# A fixture holding ora.sql reads tables through the relational server:
# its statements make the tables in the embedded database first (the test
# program kvl_orasql), and the launcher stand-in that executes qsvora comes
# first on PATH.  A file <name>.tra beside the source holds lines that the
# server's trace must contain.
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
  file(GLOB _sources CONFIGURE_DEPENDS ${_dir}/*.kvs)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dir})
  string(REPLACE "/" "_" _prefix "${_rel}")
  foreach(_src ${_sources})
    get_filename_component(_name ${_src} NAME_WE)
    if(NOT EXISTS ${_dir}/${_name}.out)
      message(FATAL_ERROR "golden test ${_src} has no expected output ${_name}.out")
    endif()
    set(_fixture "")
    if(IS_DIRECTORY ${_dir}/${_name}.d)
      if(NOT TARGET kvl_mkfde)
        continue()
      endif()
      set(_fixture -DFIXTURE=${_dir}/${_name}.d -DMKFDE=$<TARGET_FILE:kvl_mkfde>)
      if(EXISTS ${_dir}/${_name}.d/ora.sql)
        if(NOT TARGET kvl_orasql OR NOT TARGET kvl_golden_kvlsrv)
          continue()
        endif()
        list(APPEND _fixture -DORASQL=$<TARGET_FILE:kvl_orasql>
             -DLAUNCHER_DIR=$<TARGET_FILE_DIR:kvl_golden_kvlsrv>)
      endif()
    endif()
    # Each case runs in both loader modes: from the folder's archive, and
    # from the single compiled files of KVLNOAR (test name ending _noar).
    foreach(_mode "" "_noar")
      add_test(NAME golden_${_prefix}_${_name}${_mode}
        COMMAND ${CMAKE_COMMAND}
          -DTRTBUILD=$<TARGET_FILE:trtbuild>
          -DKORVAL=$<TARGET_FILE:korval>
          -DSOURCE=${_src}
          -DEXPECTED=${_dir}/${_name}.out
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/golden/${_prefix}_${_name}${_mode}
          -DKVLDIR=${PROJECT_SOURCE_DIR}/kvldir
          -DNOAR=${_mode}
          ${_fixture}
          -P ${KVL_GOLDEN_RUNNER})
      set_tests_properties(golden_${_prefix}_${_name}${_mode} PROPERTIES TIMEOUT 120 LABELS golden)
    endforeach()
  endforeach()
endfunction()
