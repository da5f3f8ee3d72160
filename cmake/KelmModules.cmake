# How modules see each other. There is no include path for the whole tree: a module's headers are
# reached as "<folder>/<header>" (the folder relative to the source root, as in
# "platform/platform.h"), and a target reaches only
#   - the headers that the modules it links name as their public face, and
#   - every header of its own folder.
# So the build itself refuses a file that includes another module's internals, or a platform
# folder's header from portable code that does not link that platform's target.
#
# kelm_module(<target> [HEADERS <header>...])
#   HEADERS: the module's public face, file names relative to the module's folder. Each becomes
#   reachable by the targets that link <target>, through an include root of its own in the build
#   tree that holds links to exactly these files. An INTERFACE target is only that face (use it
#   for a module's internals that tests and benchmarks name explicitly); any other target also
#   reaches its own folder, privately.
#
# KELM_PLATFORM_DIR: the platform subfolder of a module that the build compiles, posix or win32.
if(WIN32)
  set(KELM_PLATFORM_DIR win32)
else()
  set(KELM_PLATFORM_DIR posix)
endif()

function(kelm_module target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})

  # A header taken off the list must stop being reachable, so the root is made anew each time.
  set(face ${CMAKE_BINARY_DIR}/module-faces/${target})
  file(REMOVE_RECURSE ${face})
  foreach(header IN LISTS ARG_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${target}: the public header ${folder}/${header} does not exist")
    endif()
    get_filename_component(header_dir ${face}/${folder}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${header_dir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${face}/${folder}/${header} SYMBOLIC)
  endforeach()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${face})
    return()
  endif()
  target_include_directories(${target} PUBLIC ${face})

  set(own ${CMAKE_BINARY_DIR}/module-folders/${target})
  file(REMOVE_RECURSE ${own})
  get_filename_component(own_parent ${own}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${own_parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${own}/${folder} SYMBOLIC)
  target_include_directories(${target} PRIVATE ${own})
endfunction()
