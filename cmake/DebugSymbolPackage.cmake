# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS):
# finishes the Debian debug-symbol package as Debian's own tools make one.
# CPack 3.25 writes the .ddeb's md5sums with the paths of its staging tree
# instead of the package's, and gives it no documentation folder; here the
# sums name the package's files and /usr/share/doc/<name>-dbgsym is a link
# to the package's own folder (its copyright and changelog). The package is
# packed again with the source date as every time, as cpack packs it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-repack")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(STRINGS "${tree}/DEBIAN/md5sums" sums)
  set(fixed "")
  foreach(line IN LISTS sums)
    if(NOT line MATCHES "^([0-9a-f]+) +(.*)$")
      message(FATAL_ERROR "unexpected md5sums line in ${package}: ${line}")
    endif()
    set(sum "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    if(path MATCHES "/usr/lib/debug/(.*)$")
      set(path "usr/lib/debug/${CMAKE_MATCH_1}")
    endif()
    if(NOT EXISTS "${tree}/${path}")
      message(FATAL_ERROR "md5sums of ${package} names ${path}, which it does not hold")
    endif()
    string(APPEND fixed "${sum}  ${path}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${fixed}")

  execute_process(COMMAND dpkg-deb -f "${package}" Package Depends
                  OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "Package: ([^\n]+)" _ "${fields}")
  set(name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Depends: ([^ \n]+)" _ "${fields}")
  set(owner "${CMAKE_MATCH_1}")
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${name}" SYMBOLIC)

  execute_process(COMMAND find "${tree}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 -b "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
