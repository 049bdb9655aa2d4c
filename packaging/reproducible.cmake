# Read by CPack before it makes a package: two packages of one commit are
# the same bytes. CPack takes the archives' member times from
# SOURCE_DATE_EPOCH; when the caller sets none it is the time of the last
# commit, or, outside a git checkout, the time of the changelog file.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "")
  find_program(CPACK_GIT_PROGRAM git)
  if(CPACK_GIT_PROGRAM)
    execute_process(COMMAND ${CPACK_GIT_PROGRAM} log -1 --format=%ct
      WORKING_DIRECTORY "${CPACK_APPLIANCE_SOURCE_DIR}"
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE result ERROR_QUIET)
    if(NOT result EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_APPLIANCE_SOURCE_DIR}/packaging/changelog" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
