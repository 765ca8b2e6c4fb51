# The build refuses a core source that reaches the driver, the top layer, however it is written:
#   - an include that climbs out of core's own include folder ("oxa/core/../driver/archive.h"), or
#     one relative to the source's folder ("./../driver/archive.h");
#   - the same include spelled so that no reading of lines finds it: after a comment, as a digraph,
#     with a comment or a line splice between "#" and "include", as #import, by a macro, on lines
#     ended by a lone CR, or held in an .inl or .hpp file the source includes;
#   - no include at all: the driver's function declared by hand and called.
# Each goes into a scratch core source, compiled with core's compile command through the build's
# launcher (src/record_opened.sh, which keeps what the compile opened), and is put through the
# build's checks (src/check_includes.cmake, src/check_symbols.cmake) as one more object of core.
# The spellings use a constant of the driver's header and leave no symbol, so the symbol check,
# not run on them, would see nothing. A clean core source passes both, so what fails is the escape.
# Nothing else is rebuilt: the other objects are the build's own.
#   cmake -DCOMPONENTS=<build>/src/components.cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json
#         -DCHECKS=<source>/src -DSCRATCH=<folder> [-DLAUNCHER=<compiler launcher>] -P layer_escapes.cmake
cmake_minimum_required(VERSION 3.22)
include(${COMPONENTS})

set(header "oxa/core/../driver/archive.h")
set(call "namespace oxa {\nbool layer_escape(const std::string& path) { return driver::is_tar_archive(path); }\n}\n")
set(constant "namespace oxa {\nint layer_escape() { return int(driver::ExtractLimits{}.depth); }\n}\n")
# Per case: the scratch source; what the include check says of it and what the symbol check says
# (pass, or the text its refusal must hold; nothing: not run).
set(cases control escape_up escape_beside escape_declared
          after_comment digraph comment_inside spliced import macro lone_cr inl hpp)
set(text_control "#include \"oxa/core/dtype.h\"\nnamespace oxa {\nint layer_escape() { return int(DType::Int8); }\n}\n")
set(includes_control pass)
set(symbols_control pass)
set(text_escape_up "#include \"${header}\"\n${call}")
set(text_escape_beside "#include \"./../driver/archive.h\"\n${call}")
set(text_escape_declared "#include <string>\nnamespace oxa::driver {\nbool is_tar_archive(const std::string& path);\n}\n${call}")
set(includes_escape_declared pass)
set(symbols_escape_declared "core uses oxa::driver::is_tar_archive")
foreach(case escape_up escape_beside)
  set(includes_${case} "core does not build on driver")
  set(symbols_${case} "core uses oxa::driver::is_tar_archive")
endforeach()
set(text_after_comment "/**/#include \"${header}\"\n${constant}")
set(text_digraph "%:include \"${header}\"\n${constant}")
set(text_comment_inside "#/**/include \"${header}\"\n${constant}")
set(text_spliced "#\\\ninclude \"${header}\"\n${constant}")
set(text_import "#import \"${header}\"\n${constant}")
set(text_macro "#define LAYER_ESCAPE \"${header}\"\n#include LAYER_ESCAPE\n${constant}")
string(REPLACE "\n" "\r" text_lone_cr "// lines ended by CR alone\n#include \"${header}\"\n${constant}")
set(text_inl "#include \"escape.inl\"\n${constant}")
set(text_hpp "#include \"escape.hpp\"\n${constant}")
foreach(case after_comment digraph comment_inside spliced import macro lone_cr inl hpp)
  set(includes_${case} "escape.cc opened [^\n]*archive.h, which is src/oxa/driver/archive.h \\(core does not build on driver\\)")
endforeach()

# core's compile command for dtype.cc, to compile the scratch source with.
set(victim ${OXA_SOURCE_DIR}/core/dtype.cc)
file(READ ${COMPILE_COMMANDS} commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file STREQUAL victim)
    string(JSON command GET "${commands}" ${i} command)
    string(JSON directory GET "${commands}" ${i} directory)
    break()
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "${COMPILE_COMMANDS} has no command for ${victim}")
endif()

# The scratch tree: oxa/core holds the source (and the files it includes), oxa/driver links to the
# real driver, so that a path relative to the source finds what one relative to core's would.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/oxa/core)
file(CREATE_LINK ${OXA_SOURCE_DIR}/driver ${SCRATCH}/oxa/driver SYMBOLIC)
set(source ${SCRATCH}/oxa/core/escape.cc)
foreach(held inl hpp)
  file(WRITE ${SCRATCH}/oxa/core/escape.${held} "#pragma once\n#include \"${header}\"\n")
endforeach()
set(object ${SCRATCH}/escape.cc.o)
set(amend ${SCRATCH}/amend.cmake)
file(WRITE ${amend} "list(APPEND OXA_OBJECTS_core \"${object}\")\n")

string(REPLACE "${victim}" "${source}" command "${command}")
string(REGEX REPLACE " -o [^ ]+" " -o ${object}" command "${command}")
separate_arguments(compile UNIX_COMMAND "${command}")
list(PREPEND compile sh ${CHECKS}/record_opened.sh ${LAUNCHER})  # as the build compiles core

# Runs check_<check>.cmake (with -D`extra`, if given) over the amended list, and adds to
# `failures` unless it passes when `expected` is "pass", or else refuses with a text matching it.
set(failures "")
function(expect check what expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCOMPONENTS=${COMPONENTS} -DAMEND=${amend} ${ARGN}
                          -P ${CHECKS}/check_${check}.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "pass" AND NOT rc EQUAL 0)
    list(APPEND failures "${what}: the ${check} check refused it:\n${out}")
  elseif(NOT expected STREQUAL "pass" AND (rc EQUAL 0 OR NOT out MATCHES "${expected}"))
    list(APPEND failures "${what}: the ${check} check did not refuse it with \"${expected}\":\n${out}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(case ${cases})
  file(WRITE ${source} "${text_${case}}")
  file(REMOVE ${object} ${object}.opened)
  execute_process(COMMAND ${compile} WORKING_DIRECTORY ${directory}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${object})
    list(APPEND failures "${case}: the scratch source did not compile, so nothing is checked:\n${out}")
    continue()
  endif()
  expect(includes ${case} "${includes_${case}}" -DONLY=core)
  if(DEFINED symbols_${case})
    expect(symbols ${case} "${symbols_${case}}")
  endif()
endforeach()

# Three more refusals of the include check alone: a file of the project outside the components (a
# test's header); a header of core that no source of core includes (one only the components above
# it would include), which is preprocessed alone; a component that names one beneath it that it
# does not include.
file(WRITE ${source} "#define OXA_SOURCE_DIR \"\"\n#include \"oxa/core/../../../tests/cpp/support.h\"\n")
execute_process(COMMAND ${compile} WORKING_DIRECTORY ${directory} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  list(APPEND failures "a test's header: the scratch source did not compile:\n${out}")
endif()
expect(includes "a test's header" "tests/cpp/support.h \\(a file of the project outside liboxa's components\\)"
       -DONLY=core)
file(WRITE ${SCRATCH}/oxa/core/unread.h "#pragma once\n#include \"${header}\"\n")
file(WRITE ${source} "${text_control}")
execute_process(COMMAND ${compile} WORKING_DIRECTORY ${directory} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(APPEND ${amend} "list(APPEND OXA_HEADERS_core \"${SCRATCH}/oxa/core/unread.h\")\n")
expect(includes "a header no source of its component includes"
       "unread.h opened [^\n]*archive.h, which is src/oxa/driver/archive.h \\(core does not build on driver\\)"
       -DONLY=core)
file(APPEND ${amend} "set(OXA_ON_rewrite \"core;shapes\")\nset(OXA_SEES_rewrite \"rewrite;core;shapes\")\n")
expect(includes "a component naming one it does not include" "rewrite names shapes on its line and includes nothing of it"
       -DONLY=rewrite)

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
