# The build refuses a core source that reaches the driver, the top layer, by any of three ways
# round the include folders:
#   1. an include that climbs out of core's own include folder: "oxa/core/../driver/archive.h";
#   2. an include relative to the source's folder: "./../driver/archive.h";
#   3. no include at all: the driver's function declared by hand and called.
# Each goes into a scratch copy of core/dtype.cc with a call of the driver's is_tar_archive. The
# copy is put through the build's two checks (src/check_includes.cmake, src/check_symbols.cmake)
# as core's only changed file, and compiled alone with core's compile command, which must succeed:
# the compiler lets every escape through, the checks must not. The unchanged copy passes both, so
# what fails is the escape. Nothing else is rebuilt: the other objects are the build's own.
#   cmake -DCOMPONENTS=<build>/src/components.cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json
#         -DCHECKS=<source>/src -DSCRATCH=<folder> [-DLAUNCHER=<compiler launcher>] -P layer_escapes.cmake
cmake_minimum_required(VERSION 3.22)
include(${COMPONENTS})

set(victim ${OXA_SOURCE_DIR}/core/dtype.cc)
set(call "namespace oxa {\nbool layer_escape(const std::string& path) { return driver::is_tar_archive(path); }\n}\n")
set(cases control escape_up escape_beside escape_declared)
set(text_control "")
set(text_escape_up "#include \"oxa/core/../driver/archive.h\"\n${call}")
set(text_escape_beside "#include \"./../driver/archive.h\"\n${call}")
set(text_escape_declared "#include <string>\nnamespace oxa::driver {\nbool is_tar_archive(const std::string& path);\n}\n${call}")
# What each check says of each case: pass, or the text its refusal must hold.
set(includes_control pass)
set(includes_escape_up "core does not build on driver")
set(includes_escape_beside "core does not build on driver")
set(includes_escape_declared pass)
set(symbols_control pass)
set(symbols_escape_up "core uses oxa::driver::is_tar_archive")
set(symbols_escape_beside "core uses oxa::driver::is_tar_archive")
set(symbols_escape_declared "core uses oxa::driver::is_tar_archive")

# core's compile command for dtype.cc, and its object among core's objects.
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
set(others ${OXA_OBJECTS_core})
list(FILTER others EXCLUDE REGEX "/dtype\\.cc\\.o(bj)?$")
list(LENGTH OXA_OBJECTS_core all)
list(LENGTH others kept)
math(EXPR kept "${kept} + 1")
if(NOT kept EQUAL all)
  message(FATAL_ERROR "no object of ${victim} among core's objects: ${OXA_OBJECTS_core}")
endif()

# The scratch tree: oxa/core holds the copy, oxa/driver links to the real driver, so that a path
# relative to the copy finds what one relative to the source would.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/oxa/core)
file(CREATE_LINK ${OXA_SOURCE_DIR}/driver ${SCRATCH}/oxa/driver SYMBOLIC)
set(copy ${SCRATCH}/oxa/core/dtype.cc)
set(object ${SCRATCH}/dtype.cc.o)
set(amend ${SCRATCH}/amend.cmake)
file(WRITE ${amend} "set(OXA_FILES_core \"${copy}\")\nset(OXA_OBJECTS_core \"${others};${object}\")\n")

string(REPLACE "${victim}" "${copy}" command "${command}")
string(REGEX REPLACE " -o [^ ]+" " -o ${object}" command "${command}")
separate_arguments(compile UNIX_COMMAND "${command}")
if(LAUNCHER)
  list(PREPEND compile ${LAUNCHER})  # ccache, as the build compiles
endif()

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

file(READ ${victim} original)
foreach(case ${cases})
  file(WRITE ${copy} "${original}\n${text_${case}}")
  file(REMOVE ${object})
  expect(includes ${case} "${includes_${case}}" -DONLY=core)
  execute_process(COMMAND ${compile} WORKING_DIRECTORY ${directory}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${object})
    list(APPEND failures "${case}: the copy did not compile, so the symbols are not checked:\n${out}")
    continue()
  endif()
  expect(symbols ${case} "${symbols_${case}}")
endforeach()

# Two more refusals of the include check alone: a file of the project outside the components (a
# test's header), and a component that names one beneath it that it does not include.
file(WRITE ${copy} "${original}\n#include \"oxa/core/../../../tests/cpp/support.h\"\n")
expect(includes "a test's header" "tests/cpp/support.h \\(a file of the project outside liboxa's components\\)"
       -DONLY=core)
file(APPEND ${amend} "set(OXA_ON_rewrite \"core;shapes\")\nset(OXA_SEES_rewrite \"rewrite;core;shapes\")\n")
expect(includes "a component naming one it does not include" "rewrite names shapes on its line and includes nothing of it"
       -DONLY=rewrite)

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
