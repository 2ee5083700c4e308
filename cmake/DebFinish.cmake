# Run by CPack after it has written the .deb files (CPACK_POST_BUILD_SCRIPTS).
# Each package is unpacked and built again with dpkg-deb, after three mends:
#  - Multi-Arch, a field CPack does not write;
#  - Installed-Size counted as dpkg-gencontrol counts it: each file's size in
#    KiB rounded up, one KiB for a link or a folder. CPack follows the
#    SONAME and development links and counts the shared object three times;
#  - the ldconfig trigger of libsqlr0's triggers file replaces the
#    postinst and postrm scripts that CPack writes to call ldconfig.
function(sqlr_installed_size root out)
  set(kib 0)
  file(GLOB_RECURSE items LIST_DIRECTORIES true "${root}/*")
  foreach(item IN LISTS items)
    if(item MATCHES "^${root}/DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${item}" OR IS_DIRECTORY "${item}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${item}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  set(${out} ${kib} PARENT_SCOPE)
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir "${deb}.d")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND "${CPACK_SQLR_DPKG_DEB}" --raw-extract "${deb}" "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()

  file(READ "${dir}/DEBIAN/control" control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]+)" _ "${control}")
  set(package "${CMAKE_MATCH_2}")
  set(multiarch "")
  foreach(pair IN LISTS CPACK_SQLR_DEB_MULTIARCH)
    if(pair MATCHES "^${package}=(.+)$")
      set(multiarch "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(multiarch STREQUAL "")
    message(FATAL_ERROR "no Multi-Arch value for package ${package}")
  endif()
  string(REGEX REPLACE "(^|\n)Multi-Arch: [^\n]*" "" control "${control}")
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\nMulti-Arch: ${multiarch}" control "${control}")

  if(EXISTS "${dir}/DEBIAN/triggers")
    file(REMOVE "${dir}/DEBIAN/postinst" "${dir}/DEBIAN/postrm")
  endif()

  sqlr_installed_size("${dir}" kib)
  string(REGEX REPLACE "(^|\n)Installed-Size: [0-9]+" "\\1Installed-Size: ${kib}" control "${control}")
  file(WRITE "${dir}/DEBIAN/control" "${control}")

  file(REMOVE "${deb}")
  execute_process(COMMAND "${CPACK_SQLR_DPKG_DEB}" --root-owner-group --build "${dir}" "${deb}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${dir} failed")
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
