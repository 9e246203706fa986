# A header of this tree is included by its tree path
# ("motifwrapper/callhold.h"), never by its bare name from a file beside it
# ("callhold.h"): the compiler finds such a name in the including file's own
# folder before any include directory, past every include root
# (cmake/includeroots.cmake), so the build refuses it here instead.
#
#   cmake -DLIST=file -DSTAMP=file -P treeincludes.cmake
#
# LIST names the files to read, one path a line; STAMP is written when none
# of them includes a neighbour by its bare name.
file(STRINGS "${LIST}" files)
set(found "")
foreach(file ${files})
  get_filename_component(folder "${file}" DIRECTORY)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)\".*" "\\1" name "${line}")
    if(EXISTS "${folder}/${name}")
      string(APPEND found "\n  ${file}: \"${name}\"")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "headers included by their bare names, not by their tree paths:${found}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
