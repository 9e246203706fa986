# Proves that the build's check of includes (cmake/treeincludes.cmake)
# refuses a header included by its bare name from a file beside it, names
# where, and lets through what is no such include: the tree path, an angle
# include, a bare name with no file of that name beside the includer.
#
#   cmake -DCHECK=cmake/treeincludes.cmake -DWORK=dir -P bareinclude.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/part)
file(WRITE ${WORK}/part/sibling.h "#pragma once\n")
file(WRITE ${WORK}/part/treepath.cpp
  "#include \"part/sibling.h\"\n#include <sibling.h>\n#include \"elsewhere.h\"\n// #include \"sibling.h\"\n")
file(WRITE ${WORK}/part/bare.cpp "#include <stdio.h>\n  #  include \"sibling.h\" // beside\n")

function(check name files result output)
  string(REPLACE ";" "\n" lines "${files}")
  file(WRITE ${WORK}/${name}.list "${lines}\n")
  file(REMOVE ${WORK}/${name}.stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${WORK}/${name}.list -DSTAMP=${WORK}/${name}.stamp -P ${CHECK}
                  RESULT_VARIABLE r OUTPUT_VARIABLE o ERROR_VARIABLE o)
  if(r EQUAL 0 AND NOT EXISTS ${WORK}/${name}.stamp)
    message(FATAL_ERROR "the check passed ${name} without writing its stamp")
  endif()
  set(${result} ${r} PARENT_SCOPE)
  set(${output} "${o}" PARENT_SCOPE)
endfunction()

check(treepath "${WORK}/part/sibling.h;${WORK}/part/treepath.cpp" passed output)
if(NOT passed EQUAL 0)
  message(FATAL_ERROR "includes by tree path, angle and of no sibling are refused:\n${output}")
endif()
check(bare "${WORK}/part/treepath.cpp;${WORK}/part/bare.cpp" refused output)
if(refused EQUAL 0)
  message(FATAL_ERROR "\"sibling.h\" included bare from part/bare.cpp passes the check")
endif()
string(REGEX MATCHALL "part/[a-z]+\\.cpp: \"[a-z.]+\"" named "${output}")
if(NOT named STREQUAL "part/bare.cpp: \"sibling.h\"")
  message(FATAL_ERROR "the refusal names \"${named}\", not part/bare.cpp and \"sibling.h\":\n${output}")
endif()
message(STATUS "the bare include is refused and named, the others pass")
