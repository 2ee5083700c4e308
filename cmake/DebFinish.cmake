# Run by CPack after it has written the .deb files (CPACK_POST_BUILD_SCRIPTS).
# The packages are unpacked side by side, as debian/PACKAGE of a Debian source
# tree, and built again with dpkg-deb after these mends:
#  - Multi-Arch, a field CPack does not write;
#  - Installed-Size counted as dpkg-gencontrol counts it: each file's size in
#    KiB rounded up, one KiB for a link or a folder. CPack follows links, so
#    libsqlr0 counted the shared object twice (the file and its SONAME link);
#  - the ldconfig trigger of libsqlr0's triggers file replaces the postinst
#    and postrm scripts that CPack writes to call ldconfig;
#  - the tool's Depends from dpkg-shlibdeps, which finds libsqlr0's symbols
#    file beside it (CPack's own run looks among the installed packages only);
#  - manual pages compressed with gzip -9n, as Debian ships them, and the
#    md5sums written again for them.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/deb-finish")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")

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

function(sqlr_control_set control field value out)
  string(REGEX REPLACE "(^|\n)${field}: [^\n]*" "" control "${control}")
  if(NOT value STREQUAL "")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\n${field}: ${value}" control "${control}")
  endif()
  set(${out} "${control}" PARENT_SCOPE)
endfunction()

set(packages "")
set(source_control "Source: sqlr\n")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND "${CPACK_SQLR_DPKG_DEB}" --field "${deb}" Package
    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR package STREQUAL "")
    message(FATAL_ERROR "dpkg-deb --field ${deb} failed")
  endif()
  execute_process(COMMAND "${CPACK_SQLR_DPKG_DEB}" --raw-extract "${deb}" "${work}/debian/${package}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  list(APPEND packages ${package})
  set(deb_of_${package} "${deb}")
  string(APPEND source_control "\nPackage: ${package}\nArchitecture: any\n")
endforeach()
# dpkg-shlibdeps reads the package list from here.
file(WRITE "${work}/debian/control" "${source_control}")
# A cross build: the sysroot, with libc6's control files, is libc6's build
# tree for dpkg-shlibdeps, which reads the target's objects with the target's
# objdump.
if(CPACK_SQLR_DEB_HOST_ARCH)
  set(ENV{DEB_HOST_ARCH} "${CPACK_SQLR_DEB_HOST_ARCH}")
  file(CREATE_LINK "${CPACK_SQLR_DEB_LIBC_ROOT}" "${work}/debian/libc6" SYMBOLIC)
endif()

foreach(package IN LISTS packages)
  set(dir "${work}/debian/${package}")
  file(READ "${dir}/DEBIAN/control" control)

  set(multiarch "")
  foreach(pair IN LISTS CPACK_SQLR_DEB_MULTIARCH)
    if(pair MATCHES "^${package}=(.+)$")
      set(multiarch "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(multiarch STREQUAL "")
    message(FATAL_ERROR "no Multi-Arch value for package ${package}")
  endif()
  sqlr_control_set("${control}" Multi-Arch "${multiarch}" control)

  if(package IN_LIST CPACK_SQLR_DEB_SHLIBDEPS)
    file(GLOB programs "${dir}/usr/bin/*")
    file(GLOB_RECURSE libraries "${dir}/usr/lib/*.so.*")
    foreach(l IN LISTS libraries)
      if(NOT IS_SYMLINK "${l}")
        list(APPEND programs "${l}")
      endif()
    endforeach()
    set(libdirs "")
    foreach(other IN LISTS packages)
      file(GLOB_RECURSE libs "${work}/debian/${other}/*.so.*")
      foreach(lib IN LISTS libs)
        get_filename_component(libdir "${lib}" DIRECTORY)
        list(APPEND libdirs "-l${libdir}")
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES libdirs)
    execute_process(COMMAND dpkg-shlibdeps -O ${libdirs} -e ${programs}
      WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE deps ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT deps MATCHES "^shlibs:Depends=(.+)$")
      message(FATAL_ERROR "dpkg-shlibdeps for ${package} failed: ${err}")
    endif()
    sqlr_control_set("${control}" Depends "${CMAKE_MATCH_1}" control)
  endif()

  file(GLOB_RECURSE manpages "${dir}/usr/share/man/*")
  set(recompressed OFF)
  foreach(page IN LISTS manpages)
    if(NOT IS_SYMLINK "${page}" AND NOT page MATCHES "\\.gz$")
      execute_process(COMMAND gzip -9n "${page}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${page} failed")
      endif()
      set(recompressed ON)
    endif()
  endforeach()
  if(recompressed)
    set(sums "")
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${dir}/*")
    list(SORT files)
    foreach(f IN LISTS files)
      if(NOT IS_SYMLINK "${f}" AND NOT f MATCHES "^${dir}/DEBIAN/")
        file(MD5 "${f}" md5)
        file(RELATIVE_PATH rel "${dir}" "${f}")
        string(APPEND sums "${md5}  ${rel}\n")
      endif()
    endforeach()
    file(WRITE "${dir}/DEBIAN/md5sums" "${sums}")
  endif()

  if(EXISTS "${dir}/DEBIAN/triggers")
    file(REMOVE "${dir}/DEBIAN/postinst" "${dir}/DEBIAN/postrm")
  endif()

  sqlr_installed_size("${dir}" kib)
  string(REGEX REPLACE "(^|\n)Installed-Size: [0-9]+" "\\1Installed-Size: ${kib}" control "${control}")
  file(WRITE "${dir}/DEBIAN/control" "${control}")

  file(REMOVE "${deb_of_${package}}")
  execute_process(COMMAND "${CPACK_SQLR_DPKG_DEB}" --root-owner-group --build "${dir}" "${deb_of_${package}}"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${dir} failed")
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
