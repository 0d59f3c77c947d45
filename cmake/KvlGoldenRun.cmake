# One golden-file test (see KvlGolden.cmake): compile SOURCE with TRTBUILD
# in the fresh folder WORK, run the process with KORVAL there, and compare
# its standard output with EXPECTED.
#   cmake -DTRTBUILD=.. -DKORVAL=.. -DSOURCE=.. -DEXPECTED=.. -DWORK=.. -DKVLDIR=.. -P KvlGoldenRun.cmake
# The command lines of the two programs are the two execute_process calls
# below: the only place to change when those programs' options change.
foreach(_v TRTBUILD KORVAL SOURCE EXPECTED WORK KVLDIR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "KvlGoldenRun: ${_v} is not set")
  endif()
endforeach()

get_filename_component(_name ${SOURCE} NAME_WE)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# WORK is an installation of its own (message files, one volume "0" at its
# root) holding the application folder GOLDEN with the source as
# TRT/<name>.src, where trtbuild compiles it into GOLDEN's archive.
file(COPY ${KVLDIR}/lan DESTINATION ${WORK})
file(WRITE ${WORK}/kvlvolumes "0:.\n")
file(MAKE_DIRECTORY ${WORK}/GOLDEN/TRT ${WORK}/GOLDEN/MCHTRA)
file(WRITE ${WORK}/GOLDEN/.users "")
configure_file(${SOURCE} ${WORK}/GOLDEN/TRT/${_name}.src COPYONLY)
set(ENV{KVLDIR} ${WORK})

execute_process(COMMAND ${TRTBUILD} GOLDEN ${_name}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "trtbuild ${_name} failed (${_rc}):\n${_out}${_err}")
endif()

execute_process(COMMAND ${KORVAL} ${_name}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _got ERROR_VARIABLE _err)
file(READ ${EXPECTED} _want)
if(NOT _got STREQUAL _want)
  file(WRITE ${WORK}/${_name}.got "${_got}")
  message(FATAL_ERROR "korval ${_name}: output differs from ${EXPECTED} "
                      "(exit ${_rc}; output kept in ${WORK}/${_name}.got)\n"
                      "--- expected\n${_want}--- got\n${_got}--- stderr\n${_err}")
endif()
