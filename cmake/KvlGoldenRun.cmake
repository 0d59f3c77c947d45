# One golden-file test (see KvlGolden.cmake): compile SOURCE with TRTBUILD
# in the fresh folder WORK as the process MENU, run it with KORVAL there in
# batch mode, and compare its standard output with EXPECTED and its exit
# status with the number in the file beside EXPECTED with the extension
# .rc (0 when there is none); a file with the extension .err holds a text
# that standard error must contain; a file with the extension .dbq holds
# statements the sqlite3 shell (SQLITE3) runs on the database file after
# the run, whose output must equal the file with the extension .dbo.
#   cmake -DTRTBUILD=.. -DKORVAL=.. -DSOURCE=.. -DEXPECTED=.. -DWORK=.. -DKVLDIR=.. -P KvlGoldenRun.cmake
# The command lines of the two programs are the two execute_process calls
# below: the only place to change when those programs' options change.
foreach(_v TRTBUILD KORVAL SOURCE EXPECTED WORK KVLDIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "KvlGoldenRun: ${_v} is not set")
  endif()
endforeach()

# NOAR (optional): the processes are single TRT/NAME.kvl files (KVLNOAR)
# instead of the folder's archive.  The case's name is EXPECTED's (a case
# may share its source with others).
get_filename_component(_name ${EXPECTED} NAME_WE)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# WORK is an installation of its own (message files, one volume "0" at its
# root) holding the application folder GOLDEN with the source as
# TRT/MENU.src, where trtbuild compiles it into GOLDEN's archive.
file(COPY ${KVLDIR}/lan DESTINATION ${WORK})
file(WRITE ${WORK}/kvlvolumes "0:.\n")
file(MAKE_DIRECTORY ${WORK}/GOLDEN/TRT ${WORK}/GOLDEN/MCHTRA)
file(WRITE ${WORK}/GOLDEN/.users "")
configure_file(${SOURCE} ${WORK}/GOLDEN/TRT/MENU.src COPYONLY)
set(ENV{KVLDIR} ${WORK})
# The fixture folder (optional) fills the application folder; each
# dictionary source FIL/<t>.srf without its FIL/<t>.fde gets one.
if(DEFINED FIXTURE)
  file(COPY ${FIXTURE}/ DESTINATION ${WORK}/GOLDEN)
  file(GLOB _srfs ${WORK}/GOLDEN/FIL/*.srf)
  foreach(_srf ${_srfs})
    get_filename_component(_t ${_srf} NAME_WE)
    if(NOT EXISTS ${WORK}/GOLDEN/FIL/${_t}.fde)
      execute_process(COMMAND ${MKFDE} GOLDEN ${_t}
        WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "kvl_mkfde ${_t} failed (${_rc}):\n${_out}${_err}")
      endif()
    endif()
  endforeach()
  # Each screen source ECR/<m>.srm without its ECR/<m>.msk gets one.
  file(GLOB _srms ${WORK}/GOLDEN/ECR/*.srm)
  foreach(_srm ${_srms})
    get_filename_component(_m ${_srm} NAME_WE)
    if(NOT EXISTS ${WORK}/GOLDEN/ECR/${_m}.msk)
      execute_process(COMMAND ${MSKBUILD} GOLDEN ${_m}
        WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "mskbuild ${_m} failed (${_rc}):\n${_out}${_err}")
      endif()
    endif()
  endforeach()
endif()

# Tables of the relational server: made in the database GOLDEN of this
# installation, served by qsvora through the launcher stand-in; its trace
# goes to WORK/tra.
if(DEFINED ORASQL)
  set(ENV{ORACLE_SID} GOLDEN)
  set(ENV{KVLTRA} ${WORK}/tra)
  file(MAKE_DIRECTORY ${WORK}/tra)
  execute_process(COMMAND ${ORASQL} GOLDEN ${FIXTURE}/ora.sql
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "kvl_orasql ${_name} failed (${_rc}):\n${_out}${_err}")
  endif()
  set(ENV{PATH} "${LAUNCHER_DIR}:$ENV{PATH}")
endif()

if(NOAR)
  set(ENV{KVLNOAR} 1)
else()
  unset(ENV{KVLNOAR})
endif()
execute_process(COMMAND ${TRTBUILD} GOLDEN MENU
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "trtbuild ${_name} failed (${_rc}):\n${_out}${_err}")
endif()
# Further processes of the fixture (TRT/<name>.src) are compiled beside it.
file(GLOB _others ${WORK}/GOLDEN/TRT/*.src)
foreach(_src ${_others})
  get_filename_component(_p ${_src} NAME_WE)
  if(NOT _p STREQUAL "MENU")
    execute_process(COMMAND ${TRTBUILD} GOLDEN ${_p}
      WORKING_DIRECTORY ${WORK}
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "trtbuild ${_name} ${_p} failed (${_rc}):\n${_out}${_err}")
    endif()
  endif()
endforeach()

execute_process(COMMAND ${KORVAL} -a -b GOLDEN
  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _got ERROR_VARIABLE _err)
file(READ ${EXPECTED} _want)
get_filename_component(_dir ${EXPECTED} DIRECTORY)
set(_want_rc 0)
if(EXISTS ${_dir}/${_name}.rc)
  file(STRINGS ${_dir}/${_name}.rc _want_rc LIMIT_COUNT 1)
endif()
if(NOT _rc STREQUAL _want_rc)
  message(FATAL_ERROR "korval ${_name}: exit ${_rc}, expected ${_want_rc}\n"
                      "--- stdout\n${_got}--- stderr\n${_err}")
endif()
if(EXISTS ${_dir}/${_name}.err)
  file(STRINGS ${_dir}/${_name}.err _want_err LIMIT_COUNT 1)
  string(FIND "${_err}" "${_want_err}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "korval ${_name}: standard error lacks \"${_want_err}\"\n--- stderr\n${_err}")
  endif()
endif()
if(EXISTS ${_dir}/${_name}.tra)
  file(GLOB _traces ${WORK}/tra/*)
  set(_trace "")
  foreach(_t ${_traces})
    file(READ ${_t} _one)
    string(APPEND _trace "${_one}")
  endforeach()
  file(STRINGS ${_dir}/${_name}.tra _want_tra)
  foreach(_line ${_want_tra})
    string(FIND "${_trace}" "${_line}" _at)
    if(_at LESS 0)
      message(FATAL_ERROR "korval ${_name}: the server's trace lacks \"${_line}\"\n--- trace\n${_trace}")
    endif()
  endforeach()
endif()
# The stored data read back from outside: the statements of <name>.dbq run
# by the sqlite3 shell on the database file must print <name>.dbo.
if(EXISTS ${_dir}/${_name}.dbq)
  if(NOT SQLITE3)
    message(FATAL_ERROR "korval ${_name}: the sqlite3 shell is needed to read the database back")
  endif()
  execute_process(COMMAND ${SQLITE3} -batch ${WORK}/data/GOLDEN.db
    INPUT_FILE ${_dir}/${_name}.dbq
    RESULT_VARIABLE _dbrc OUTPUT_VARIABLE _dbgot ERROR_VARIABLE _dberr)
  file(READ ${_dir}/${_name}.dbo _dbwant)
  if(NOT _dbrc EQUAL 0 OR NOT _dbgot STREQUAL _dbwant)
    message(FATAL_ERROR "korval ${_name}: the database file holds other data (sqlite3 ${_dbrc})\n"
                        "--- expected\n${_dbwant}--- got\n${_dbgot}${_dberr}--- korval stdout\n${_got}"
                        "--- stderr\n${_err}")
  endif()
endif()
if(NOT _got STREQUAL _want)
  file(WRITE ${WORK}/${_name}.got "${_got}")
  message(FATAL_ERROR "korval ${_name}: output differs from ${EXPECTED} "
                      "(exit ${_rc}; output kept in ${WORK}/${_name}.got)\n"
                      "--- expected\n${_want}--- got\n${_got}--- stderr\n${_err}")
endif()
