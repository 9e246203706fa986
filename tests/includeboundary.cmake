# Proves that a library's include root holds: with the compiler and the
# include directories the library is built with, a one-line source that
# includes REFUSED must fail to compile because the header is not found,
# and one that includes ALLOWED must compile (so that the flags themselves
# are sound and the refusal means what it says). REFUSED must stand in the
# source tree, or its not being found would prove nothing.
#
#   cmake -DCXX=compiler -DINCLUDES=dir|dir... -DALLOWED=header -DREFUSED=header -DSOURCE=dir -DWORK=dir -P includeboundary.cmake
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags -std=c++17 -fsyntax-only)
foreach(dir ${dirs})
  list(APPEND flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY ${WORK})
if(NOT EXISTS "${SOURCE}/${REFUSED}")
  message(FATAL_ERROR "\"${REFUSED}\" is not in the source tree: its refusal proves nothing")
endif()

function(compile header result output)
  string(MAKE_C_IDENTIFIER "${header}" stem)
  set(src ${WORK}/${stem}.cpp)
  file(WRITE ${src} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${src} RESULT_VARIABLE r OUTPUT_VARIABLE o ERROR_VARIABLE o)
  set(${result} ${r} PARENT_SCOPE)
  set(${output} "${o}" PARENT_SCOPE)
endfunction()

compile("${ALLOWED}" allowedResult allowedOutput)
if(NOT allowedResult EQUAL 0)
  message(FATAL_ERROR "\"${ALLOWED}\" should compile inside the root but does not:\n${allowedOutput}")
endif()
compile("${REFUSED}" refusedResult refusedOutput)
if(refusedResult EQUAL 0)
  message(FATAL_ERROR "\"${REFUSED}\" compiles inside the root: the boundary does not hold")
endif()
if(NOT refusedOutput MATCHES "No such file or directory|file not found")
  message(FATAL_ERROR "\"${REFUSED}\" fails for another reason than not being found:\n${refusedOutput}")
endif()
message(STATUS "\"${REFUSED}\" is not found, \"${ALLOWED}\" is")
