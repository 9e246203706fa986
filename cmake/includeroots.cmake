# Each library of this tree is compiled against an include root of its own:
# a folder in the build tree that holds links to the source folders the
# library may include from, and nothing else. Headers keep their tree paths
# ("wire/protocol.h", "browser/replywaiter.h"), and the compiler refuses an
# include across a boundary that the target does not link: the client
# library cannot reach the host's headers, the message layer neither.
#
# kelvo_include_root(TARGET SCOPE FOLDER...) adds TARGET's root, with a link
# for every FOLDER (a path below the source root), in SCOPE (PUBLIC,
# PRIVATE or INTERFACE). What a target gets from the libraries it links
# comes through those libraries' own roots.
function(kelvo_include_root target scope)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  foreach(folder ${ARGN})
    set(link ${root}/${folder})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()
