# The files liboxa's components open against what each builds on (src/CMakeLists.txt):
#   cmake -DCOMPONENTS=<components.cmake> [-DAMEND=<file>] [-DONLY=<components>] -P check_includes.cmake
# COMPONENTS is the list the build writes (per component: OXA_ON_<c>, the components it names;
# OXA_SEES_<c>, those and all they build on; OXA_OBJECTS_<c>, its objects; OXA_HEADERS_<c>, its
# files other than its sources; OXA_INCLUDE_DIRS_<c> and OXA_DEFINES_<c>, how it is compiled).
# AMEND, read after it, may set any of those anew; ONLY checks those components alone.
#
# What is checked is what the compiler opened, not how an include is spelled: each object's
# compile left the compiler's dependency file beside it as <object>.opened (src/record_opened.sh),
# every file the preprocessor opened for it, whatever directive, line ending, comment, digraph or
# file between led there. Each file is taken by its real path (links and ".." followed as the
# system follows them) and must not lie in a component the object's component does not build on,
# nor anywhere else in the project outside the build tree (the bindings, the tests). A file of a
# component that none of its own sources opens (a header only the components above it include)
# is preprocessed alone with the component's include folders and held to the same. Last, every
# component a line names must be opened by some object of the component: the line names what is
# used, no more.
cmake_minimum_required(VERSION 3.22)
include(${COMPONENTS})
if(AMEND)
  include(${AMEND})
endif()
set(checked ${OXA_COMPONENTS})
if(ONLY)
  set(checked ${ONLY})
endif()

file(REAL_PATH ${OXA_SOURCE_DIR} components_dir)
file(REAL_PATH ${OXA_PROJECT_DIR} project_dir)
file(REAL_PATH ${OXA_BINARY_DIR} binary_dir)

# The real path of the absolute `path`, into `out`, taking each ".." after the links before it,
# as the system does (file(REAL_PATH) alone drops "x/.." before it follows a link x).
function(physical_path path out)
  if(NOT path MATCHES "(^|/)\\.\\.?(/|$)")
    file(REAL_PATH "${path}" at)
    set(${out} "${at}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "/" ";" parts "${path}")
  set(at "/")
  foreach(part ${parts})
    if(part STREQUAL "..")
      file(REAL_PATH "${at}" at)
      get_filename_component(at "${at}" DIRECTORY)
    elseif(NOT part STREQUAL ".")
      string(REGEX REPLACE "/$" "" at "${at}")
      string(APPEND at "/${part}")
    endif()
  endforeach()
  file(REAL_PATH "${at}" at)
  set(${out} "${at}" PARENT_SCOPE)
endfunction()

# The component (or "project", or nothing) that the real path `real` lies in, into `out`.
function(place_of real out)
  set(${out} "" PARENT_SCOPE)
  string(FIND "${real}" "${components_dir}/" at)
  if(at EQUAL 0)
    string(LENGTH "${components_dir}/" skip)
    string(SUBSTRING "${real}" ${skip} -1 rest)
    string(REGEX MATCH "^[^/]+/" folder "${rest}")
    string(REGEX REPLACE "/$" "" folder "${folder}")
    if(folder IN_LIST OXA_COMPONENTS)
      set(${out} ${folder} PARENT_SCOPE)
      return()
    endif()
  endif()
  string(FIND "${real}" "${binary_dir}/" in_build)
  string(FIND "${real}" "${project_dir}/" in_project)
  if(in_project EQUAL 0 AND NOT in_build EQUAL 0)
    set(${out} project PARENT_SCOPE)
  endif()
endfunction()

# The files a dependency file `text` names (make's syntax: the target, a colon, then the files,
# a space in a name written "\ ", "#" "\#" and "$" "$$"), made absolute against `base`, into
# `out`: the first is the file compiled. A ";" in a name (which a list here cannot hold) is read
# as "|semicolon|", so that the name read is no file's.
function(opened_files text base out)
  string(REPLACE ";" "|semicolon|" text "${text}")
  string(REPLACE "\\\n" " " text "${text}")
  string(REPLACE "\\ " "\t" text "${text}")
  string(REPLACE "\\#" "#" text "${text}")
  string(REPLACE "$$" "$" text "${text}")
  string(FIND "${text}" ": " colon)
  math(EXPR colon "${colon} + 2")
  string(SUBSTRING "${text}" ${colon} -1 text)
  string(REGEX MATCHALL "[^ \n]+" files "${text}")
  list(TRANSFORM files REPLACE "\t" " ")
  list(TRANSFORM files PREPEND "${base}/" REGEX "^[^/]")
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# Takes the paths of `paths` (absolute; each once): where each lies, into `used` (the components
# of those there), `reals` (their real paths) and `refused` (with why_<name>_<path> saying why).
macro(place_all paths)
  foreach(path ${paths})
    if(NOT EXISTS "${path}")
      set(why_${name}_${path} "is not there (a name this check cannot read: rename the file)")
      list(APPEND refused "${path}")
      continue()
    endif()
    physical_path("${path}" real)
    list(APPEND reals "${real}")
    place_of("${real}" to)
    file(RELATIVE_PATH is ${project_dir} ${real})
    if(to STREQUAL "project")
      set(why_${name}_${path} "is ${is} (a file of the project outside liboxa's components)")
      list(APPEND refused "${path}")
    elseif(to)
      list(APPEND used ${to})
      if(NOT to IN_LIST OXA_SEES_${name})
        set(why_${name}_${path} "is ${is} (${name} does not build on ${to})")
        list(APPEND refused "${path}")
      endif()
    endif()
  endforeach()
endmacro()

# `path` relative to the project when it lies in it, as written (file(RELATIVE_PATH) would drop
# "x/.." whatever x is), into `out`.
function(shown_path path out)
  string(FIND "${path}" "${OXA_PROJECT_DIR}/" at)
  if(at EQUAL 0)
    string(LENGTH "${OXA_PROJECT_DIR}/" skip)
    string(SUBSTRING "${path}" ${skip} -1 path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

set(wrong "")
set(n 0)
foreach(name ${checked})
  # What each object opened (record n: the compiled file first, then all it opened), and where
  # each file lies.
  set(records "")
  set(all "")
  foreach(object ${OXA_OBJECTS_${name}})
    if(NOT EXISTS "${object}.opened")
      list(APPEND wrong "${object}: no record of what its compile opened, ${object}.opened (the compile did not go "
                        "through src/record_opened.sh, or was interrupted: build it again)")
      continue()
    endif()
    file(READ "${object}.opened" text)
    string(REGEX MATCH "^[^\n]*" base "${text}")
    string(LENGTH "${base}" skip)
    string(SUBSTRING "${text}" ${skip} -1 text)
    opened_files("${text}" "${base}" files)
    math(EXPR n "${n} + 1")
    set(record_${n} "${files}")
    list(APPEND records ${n})
    list(APPEND all ${files})
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(used "")
  set(reals "")
  set(refused "")
  place_all("${all}")

  # The files of the component that none of its objects opened, each preprocessed alone: what
  # they open is held to the same.
  set(alone "")
  foreach(header ${OXA_HEADERS_${name}})
    file(REAL_PATH "${header}" real)
    if(NOT real IN_LIST reals)
      list(APPEND alone "${header}")
    endif()
  endforeach()
  set(flags ${OXA_CXX_STANDARD})
  foreach(d ${OXA_INCLUDE_DIRS_${name}})
    list(APPEND flags "-I${d}")
  endforeach()
  foreach(d ${OXA_DEFINES_${name}})
    list(APPEND flags "-D${d}")
  endforeach()
  foreach(header ${alone})
    execute_process(COMMAND ${OXA_CXX} ${flags} -x c++ -M ${header} WORKING_DIRECTORY ${OXA_BINARY_DIR}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE error)
    if(NOT rc EQUAL 0)
      shown_path("${header}" shown)
      list(APPEND wrong "${shown}: no source of ${name} includes it, and alone it does not preprocess, so what it "
                        "opens is not known (include it from a source of ${name}):\n${error}")
      continue()
    endif()
    opened_files("${text}" "${OXA_BINARY_DIR}" files)
    math(EXPR n "${n} + 1")
    set(record_${n} "${files}")
    list(APPEND records ${n})
    set(new ${files})
    list(REMOVE_DUPLICATES new)
    if(all)
      list(REMOVE_ITEM new ${all})
    endif()
    list(APPEND all ${new})
    place_all("${new}")
  endforeach()

  # Each file refused, named with what opened it.
  if(refused)
    foreach(n ${records})
      set(files ${record_${n}})
      list(POP_FRONT files compiled)
      shown_path("${compiled}" shown_compiled)
      foreach(path ${files})
        if(path IN_LIST refused)
          shown_path("${path}" shown)
          list(APPEND wrong "${shown_compiled} opened ${shown}, which ${why_${name}_${path}}")
        endif()
      endforeach()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES used)
  foreach(b ${OXA_ON_${name}})
    if(NOT b IN_LIST used)
      list(APPEND wrong "${name} names ${b} on its line and includes nothing of it")
    endif()
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "Files opened outside the components each component builds on (src/CMakeLists.txt):\n  ${text}")
endif()
