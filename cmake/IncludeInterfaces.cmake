# Each target sees the headers of its own folders and of the libraries it links, and no others:
# a header that a target's code may include is reached through a staging folder of that target,
# `<build>/include/<target>/<path from the repository root>`, whose entries link back to the
# sources. Libraries give their staging folder to what links them (PUBLIC, or INTERFACE for a
# header-only library); programs keep theirs to themselves. So an include against the direction
# of the dependencies ("platform/..." including "daemon/...") fails to build instead of compiling
# by accident.
#
# A target's folders are those of its sources within the repository (its own folder for a
# header-only library); only the headers directly in them are staged, not those of subfolders,
# which belong to other targets.

function(_ravaviza_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _ravaviza_collect_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# ravaviza_header_folders(target folder...): stage the headers of further folders for a target
# (a header-only library defined away from its headers).
function(ravaviza_header_folders target)
  set_property(TARGET ${target} APPEND PROPERTY RAVAVIZA_HEADER_FOLDERS ${ARGN})
endfunction()

function(ravaviza_include_interfaces)
  _ravaviza_collect_targets(${CMAKE_SOURCE_DIR} _all)
  foreach(_target IN LISTS _all)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_source_dir ${_target} SOURCE_DIR)
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_extra ${_target} RAVAVIZA_HEADER_FOLDERS)
    set(_folders)
    if(_extra)
      foreach(_folder IN LISTS _extra)
        if(NOT IS_ABSOLUTE ${_folder})
          set(_folder ${CMAKE_SOURCE_DIR}/${_folder})
        endif()
        list(APPEND _folders ${_folder})
      endforeach()
    endif()
    if(_sources)
      foreach(_source IN LISTS _sources)
        if(_source MATCHES "^\\$<")
          continue()
        endif()
        if(NOT IS_ABSOLUTE ${_source})
          set(_source ${_source_dir}/${_source})
        endif()
        get_filename_component(_folder ${_source} DIRECTORY)
        list(APPEND _folders ${_folder})
      endforeach()
    endif()
    if(_type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND _folders ${_source_dir})
    endif()
    list(REMOVE_DUPLICATES _folders)

    set(_stage ${CMAKE_BINARY_DIR}/include/${_target})
    file(REMOVE_RECURSE ${_stage})
    set(_staged FALSE)
    foreach(_folder IN LISTS _folders)
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_folder})
      if(_rel MATCHES "^\\.\\." OR IS_ABSOLUTE ${_rel})
        continue()  # generated sources in the build tree
      endif()
      file(GLOB _headers CONFIGURE_DEPENDS ${_folder}/*.h)
      foreach(_header IN LISTS _headers)
        get_filename_component(_name ${_header} NAME)
        file(MAKE_DIRECTORY ${_stage}/${_rel})
        file(CREATE_LINK ${_header} ${_stage}/${_rel}/${_name} SYMBOLIC)
        set(_staged TRUE)
      endforeach()
    endforeach()
    if(NOT _staged)
      continue()
    endif()
    if(_type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${_target} INTERFACE ${_stage})
    elseif(_type STREQUAL "EXECUTABLE")
      target_include_directories(${_target} PRIVATE ${_stage})
    else()
      target_include_directories(${_target} PUBLIC ${_stage})
    endif()
  endforeach()
endfunction()
