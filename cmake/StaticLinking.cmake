# Links some libraries from their static archives instead of their shared
# objects. Every shared object costs the dynamic loader a mapping and a
# relocation pass at each start, and widens the scope every other symbol
# lookup walks: the ~30 shared objects of Abseil alone made up about 3 ms of
# the CPU of a short run, RE2 another 0.2 ms. The imported targets keep their
# dependencies, so only the file each one names changes (Debian's archives
# are position-independent).

# The archive beside a shared object (lib/x.so[.N...] -> lib/x.a), or "".
function(agent_archive_of lib out)
  set(archive "")
  if(lib MATCHES "^(/.*)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(archive "${CMAKE_MATCH_1}.a")
    endif()
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# Every absl:: target imported in this directory.
function(agent_link_abseil_statically)
  get_directory_property(imported IMPORTED_TARGETS)
  foreach(t IN LISTS imported)
    if(NOT t MATCHES "^absl::")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    get_target_property(configs ${t} IMPORTED_CONFIGURATIONS)
    foreach(c IN LISTS configs)
      get_target_property(loc ${t} IMPORTED_LOCATION_${c})
      agent_archive_of("${loc}" archive)
      if(archive)
        set_target_properties(${t} PROPERTIES IMPORTED_LOCATION_${c} "${archive}")
      endif()
    endforeach()
  endforeach()
endfunction()

# The libraries a pkg-config imported target links (PkgConfig::X).
function(agent_link_pkg_statically target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  set(out "")
  foreach(l IN LISTS libs)
    agent_archive_of("${l}" archive)
    if(archive)
      list(APPEND out "${archive}")
    else()
      list(APPEND out "${l}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
endfunction()
