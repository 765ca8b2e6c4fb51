# The symbols of liboxa's components against what each builds on (src/CMakeLists.txt):
#   cmake -DCOMPONENTS=<components.cmake> [-DAMEND=<file>] -P check_symbols.cmake
# COMPONENTS is the list the build writes (per component: OXA_SEES_<c>, itself and what it builds
# on; OXA_OBJECTS_<c>, its compiled objects). AMEND, read after it, may set any of those anew.
#
# All components end in one shared library, so the linker finds any function of any of them: a
# forward declaration of another layer's function links. Here every symbol a component's objects
# use without defining it must be defined by the component itself or one it builds on, whenever
# some component defines it (what no component defines comes from outside: the C++ library,
# protobuf …). Weak definitions (inline functions, templates) count as definitions.
cmake_minimum_required(VERSION 3.22)
include(${COMPONENTS})
if(AMEND)
  include(${AMEND})
endif()

# One run of nm over every object, component after component: a line "<object>:" begins the
# symbols of each object, then a line "<symbol> <kind> [<value> <size>]" per symbol (kinds U, w,
# v: used, not defined).
set(objects "")
foreach(name ${OXA_COMPONENTS})
  list(APPEND objects ${OXA_OBJECTS_${name}})
endforeach()
execute_process(COMMAND ${OXA_NM} -g -P ${objects}
                OUTPUT_VARIABLE listing ERROR_VARIABLE nm_error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OXA_NM} could not read the objects: ${nm_error}")
endif()
set(listing "\n${listing}")
set(parts ${OXA_COMPONENTS})
set(to 0)
foreach(name ${OXA_COMPONENTS})
  # The component's part of the listing: from the line of its first object to that of the next
  # component's.
  set(from ${to})
  list(POP_FRONT parts)
  set(to -1)
  if(parts)
    list(GET parts 0 next)
    list(GET OXA_OBJECTS_${next} 0 first)
    string(FIND "${listing}" "\n${first}:\n" to)
    if(to LESS from)
      message(FATAL_ERROR "${OXA_NM} did not list ${first}")
    endif()
    math(EXPR length "${to} - ${from}")
  else()
    set(length -1)
  endif()
  string(SUBSTRING "${listing}" ${from} ${length} part)
  # Mangled names are made of these characters; a name of others is none of the components' own.
  string(REGEX MATCHALL "\n[A-Za-z0-9_.$]+ [Uwv]" uses "${part}")
  list(TRANSFORM uses REPLACE "^\n([^ ]+) .$" "\\1")
  list(REMOVE_DUPLICATES uses)
  set(uses_${name} ${uses})
  string(REGEX MATCHALL "\n[A-Za-z0-9_.$]+ [A-TV-Za-uxyz]" defines "${part}")
  list(TRANSFORM defines REPLACE "^\n([^ ]+) .$" "\\1")
  foreach(symbol ${defines})
    list(APPEND defined_by_${symbol} ${name})
  endforeach()
endforeach()

set(wrong "")
foreach(name ${OXA_COMPONENTS})
  foreach(symbol ${uses_${name}})
    if(NOT DEFINED defined_by_${symbol})
      continue()
    endif()
    set(allowed FALSE)
    foreach(owner ${defined_by_${symbol}})
      if(owner IN_LIST OXA_SEES_${name})
        set(allowed TRUE)
        break()
      endif()
    endforeach()
    if(NOT allowed)
      set(shown "${symbol}")
      if(OXA_CXXFILT)
        execute_process(COMMAND ${OXA_CXXFILT} "${symbol}" OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE)
      endif()
      set(owners ${defined_by_${symbol}})
      list(REMOVE_DUPLICATES owners)
      list(JOIN owners ", " owners)
      list(APPEND wrong "${name} uses ${shown}, which ${owners} defines (${name} does not build on it)")
    endif()
  endforeach()
endforeach()

if(wrong)
  list(JOIN wrong "\n  " text)
  message(FATAL_ERROR "Symbols taken from components not built on (src/CMakeLists.txt):\n  ${text}")
endif()
