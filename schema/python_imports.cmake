# Run after flatc --python: the generated accessors import their siblings as top-level modules
# ("from tflite.SubGraph import SubGraph"), but they live inside the package. Rewrites those
# imports of the namespace folder DIR to package-absolute ones ("from lumeta_oxa.tflite.…").
# flatc makes that folder readable by its owner and group alone (mode 0750): it gets the mode of
# the package's other folders, so that every user who can read the build tree imports the package.
file(CHMOD ${DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(GLOB files ${DIR}/*.py)
get_filename_component(ns ${DIR} NAME)
foreach(f ${files})
  file(READ ${f} text)
  string(REGEX REPLACE "from ${ns}\\.([A-Za-z0-9_]+) import" "from lumeta_oxa.${ns}.\\1 import" fixed "${text}")
  if(NOT fixed STREQUAL text)
    file(WRITE ${f} "${fixed}")
  endif()
endforeach()
