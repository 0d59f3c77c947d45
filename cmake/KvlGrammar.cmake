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
# kvl_flex(<target> <scanner.l> <prefix>)
#   Runs flex -P <prefix> and adds <name>.lex.cpp to the target.  Scanners
#   use %option noyywrap nounput noinput.

set(KVL_DEFS_FILE ${CMAKE_CURRENT_LIST_DIR}/../lang/kvldefs.def)
get_filename_component(KVL_DEFS_FILE ${KVL_DEFS_FILE} ABSOLUTE)

# Writes the %token block of the definitions to <out> (at configure time;
# editing the definitions reconfigures).
function(kvl_token_block out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KVL_DEFS_FILE})
  file(STRINGS ${KVL_DEFS_FILE} _lines REGEX "^KVL_TOKEN\\(")
  set(_text "/* Generated from lang/kvldefs.def: do not edit. */\n")
  foreach(_l ${_lines})
    if(_l MATCHES "^KVL_TOKEN\\(([A-Z0-9_]+), *([0-9]+),")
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
  find_program(KVL_BYACC byacc REQUIRED)
  get_filename_component(_name ${grammar} NAME_WE)
  get_filename_component(_src ${grammar} ABSOLUTE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(_tokens ${_dir}/kvl_tokens.y.inc)
  kvl_token_block(${_tokens})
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
