# Run by CPack on the staged package tree, after CPACK_STRIP_FILES: strip
# keeps the toolchain's .comment section, which a package has no use for.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(f IN LISTS staged)
  if(IS_SYMLINK "${f}" OR NOT f MATCHES "/sbin/[^/]+$")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_PROGRAMS_STRIP}" --remove-section=.comment "${f}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip --remove-section=.comment failed on ${f}")
  endif()
endforeach()
