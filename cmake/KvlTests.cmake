# kvl_add_tests(<libraries...>)
# Every tests/test_*.cpp beside the calling CMakeLists.txt becomes its own
# GoogleTest executable, so one module's tests can be built and run alone:
#   ninja -C build <dir>_<name>   e.g.  runtime_test_err
function(kvl_add_tests)
  if(KVL_FUZZ)
    return()  # the fuzzing build makes only the harnesses
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.cpp)
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" _prefix "${_rel}")
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_target ${_prefix}_${_name})
    add_executable(${_target} ${_src})
    target_link_libraries(${_target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
    target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # Where the installation template (message files, volumes, tmp) lives;
    # tests copy it or point KVLDIR at it.  Programs never see it.
    target_compile_definitions(${_target} PRIVATE KVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${_target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 ENVIRONMENT "KVL_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
