# Read by cpack before it packs: the tools without which the Debian package
# would come out silently wrong.
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(tool_path_${tool} ${tool})
    if(NOT tool_path_${tool})
      message(FATAL_ERROR "${tool} is needed to compute the package's Depends (scripts/install-deps installs it)")
    endif()
  endforeach()
endif()
