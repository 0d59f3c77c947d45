# Grammars and scanners built at build time (never committed).
#
# kvl_byacc(<target> <grammar.y> <prefix>)
#   Writes <name>.y into the target's build folder as the token block of the
#   language definitions (one "%token T_NAME number" line for every
#   KVL_TOKEN entry of lang/kvldefs.def numbered 257 and above) followed by
#   the grammar, runs byacc -p <prefix> on it and adds <name>.tab.cpp to the
#   target; <name>.tab.h (the token macros and the value type) lands in the
#   build folder, which goes on the target's include path.  The grammar
#   declares no keyword token itself; code in or beside it that includes
#   lang/kvldefs.h defines KVL_GRAMMAR first (byacc defines the T_ names as
#   macros).
#
# kvl_byacc(<target> <grammar.y> <prefix> DEFS <file.def> MACRO <NAME>)
#   The same with the token block taken from another definitions file: its
#   "<NAME>(name, number, meaning)" lines numbered 257 and above (a small
#   language of its own whose numbers do not belong in the 4GL's file).
#
# kvl_flex(<target> <scanner.l> <prefix>)
#   Runs flex -P <prefix> and adds <name>.lex.cpp to the target.  Scanners
#   use %option noyywrap nounput noinput.

set(KVL_DEFS_FILE ${CMAKE_CURRENT_LIST_DIR}/../lang/kvldefs.def)
get_filename_component(KVL_DEFS_FILE ${KVL_DEFS_FILE} ABSOLUTE)

# Writes the %token block of the definitions to <out> (at configure time;
# editing the definitions reconfigures).
function(kvl_token_block out defs macro)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${defs})
  file(STRINGS ${defs} _lines REGEX "^${macro}\\(")
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${defs})
  set(_text "/* Generated from ${_rel}: do not edit. */\n")
  foreach(_l ${_lines})
    if(_l MATCHES "^${macro}\\(([A-Z0-9_]+), *([0-9]+),")
      if(CMAKE_MATCH_2 GREATER 256)
        string(APPEND _text "%token ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
      endif()
    endif()
  endforeach()
  file(WRITE ${out}.tmp "${_text}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
endfunction()

function(kvl_byacc target grammar prefix)
  cmake_parse_arguments(_arg "" "DEFS;MACRO" "" ${ARGN})
  set(_defs ${KVL_DEFS_FILE})
  set(_macro KVL_TOKEN)
  if(_arg_DEFS)
    get_filename_component(_defs ${_arg_DEFS} ABSOLUTE)
    set(_macro ${_arg_MACRO})
  endif()
  find_program(KVL_BYACC byacc REQUIRED)
  get_filename_component(_name ${grammar} NAME_WE)
  get_filename_component(_src ${grammar} ABSOLUTE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(_tokens ${_dir}/${_name}_tokens.y.inc)
  kvl_token_block(${_tokens} ${_defs} ${_macro})
  add_custom_command(
    OUTPUT ${_dir}/${_name}.tab.cpp ${_dir}/${_name}.tab.h
    COMMAND ${CMAKE_COMMAND} -E cat ${_tokens} ${_src} > ${_dir}/${_name}.y
    COMMAND ${KVL_BYACC} -H ${_dir}/${_name}.tab.h -p ${prefix} -o ${_dir}/${_name}.tab.cpp ${_dir}/${_name}.y
    DEPENDS ${_src} ${_tokens}
    COMMENT "byacc ${_name}.y"
    VERBATIM)
  target_sources(${target} PRIVATE ${_dir}/${_name}.tab.cpp)
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()

function(kvl_flex target scanner prefix)
  find_program(KVL_FLEX flex REQUIRED)
  get_filename_component(_name ${scanner} NAME_WE)
  get_filename_component(_src ${scanner} ABSOLUTE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${_dir}/${_name}.lex.cpp
    COMMAND ${KVL_FLEX} -P ${prefix} -o ${_dir}/${_name}.lex.cpp ${_src}
    DEPENDS ${_src}
    COMMENT "flex ${_name}.l"
    VERBATIM)
  target_sources(${target} PRIVATE ${_dir}/${_name}.lex.cpp)
  target_include_directories(${target} PRIVATE ${_dir})
endfunction()
