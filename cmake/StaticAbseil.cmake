# Links Abseil from its static archives instead of its ~30 shared objects.
# Every shared object costs the dynamic loader a mapping and a relocation pass
# at each start, and widens the scope every other symbol lookup walks: the
# shared Abseil set alone made up about 3 ms of the CPU of a short run. The
# imported targets keep their dependencies, so only the file each one names
# changes (Debian's archives are position-independent).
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
      if(loc MATCHES "^(.*)\\.so(\\.[0-9.]+)?$")
        set(archive "${CMAKE_MATCH_1}.a")
        if(EXISTS "${archive}")
          set_target_properties(${t} PROPERTIES IMPORTED_LOCATION_${c} "${archive}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
