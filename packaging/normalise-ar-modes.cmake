# Run by CPack after it made the packages: the ar members of a .deb
# (debian-binary, control.tar.*, data.tar.*) are written with the modes of
# CPack's temporary files, which follow the umask. Each member's mode field
# is set to 100644, as dpkg-deb writes it, so that the package's bytes do
# not depend on the umask.
#
# An ar archive: "!<arch>\n", then per member a 60-byte header (name 16,
# mtime 12, uid 6, gid 6, mode 8, size 10, "`\n") and the data, padded to
# an even length.
set(mode_text "${CPACK_TOPLEVEL_DIRECTORY}/ar-mode.txt")
file(WRITE "${mode_text}" "100644  ")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${deb}" total)
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  set(offset 8)
  while(offset LESS total)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 58 2 fmag)
    if(NOT fmag STREQUAL "`\n")
      message(FATAL_ERROR "${deb}: no ar member header at ${offset}")
    endif()
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR mode_at "${offset} + 40")
    execute_process(COMMAND dd of=${deb} bs=1 seek=${mode_at} conv=notrunc status=none
      INPUT_FILE "${mode_text}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${deb}: could not set the mode of the member at ${offset}")
    endif()
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
