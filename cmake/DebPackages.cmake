# Debian packages (make deb), in the Debian layout only: libsqlr0 (the
# runtime component), libsqlr-dev (the development component) and, when the
# tree has the command-line tool, sqlr-tools. CPack writes them; DebFinish.cmake
# then mends what CPack cannot say (Multi-Arch, Installed-Size, the ldconfig
# trigger in place of maintainer scripts).
if(NOT SQLR_DEB_LAYOUT)
  return()
endif()

# Bound at load time, as Debian's hardened builds are: the relocations are
# then read-only for the process's whole life.
target_link_options(sqlr PRIVATE -Wl,-z,now)

find_program(SQLR_GZIP gzip REQUIRED)
find_program(SQLR_DPKG_GENSYMBOLS dpkg-gensymbols REQUIRED)
find_program(SQLR_DPKG_DEB dpkg-deb REQUIRED)

set(SQLR_DEB_MAINTAINER "sqlr maintainers <maintainers@sqlr-project.example.org>")
set(SQLR_DEB_DIR "${CMAKE_CURRENT_BINARY_DIR}/deb")
# The packages' own revision of the release: 0.3.0-1 packs sqlr 0.3.0, as a
# Debian package of an upstream release does (a native version would want the
# changelog as changelog.gz).
set(SQLR_DEB_REVISION 1)
set(SQLR_DEB_VERSION "${PROJECT_VERSION}-${SQLR_DEB_REVISION}")

# The changelog's date is the source's own (SOURCE_DATE_EPOCH, else the last
# commit's), so two builds of one source, for two architectures, ship the same
# file, as Multi-Arch: same requires.
set(SQLR_DEB_DATE "")
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${CMAKE_CURRENT_SOURCE_DIR}" log -1 --format=%cD
      OUTPUT_VARIABLE SQLR_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
    if(NOT git_rc EQUAL 0)
      set(SQLR_DEB_DATE "")
    endif()
  endif()
endif()
if(SQLR_DEB_DATE STREQUAL "")
  string(TIMESTAMP SQLR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in" "${SQLR_DEB_DIR}/changelog.Debian" @ONLY)

# Compressed as Debian ships them: gzip -9n, no name or time in the header.
set(SQLR_DEB_GENERATED "")
function(sqlr_deb_gzip src out)
  add_custom_command(OUTPUT "${out}"
    COMMAND "${SQLR_GZIP}" -9nc "${src}" > "${out}"
    DEPENDS "${src}" VERBATIM)
  set(SQLR_DEB_GENERATED ${SQLR_DEB_GENERATED} "${out}" PARENT_SCOPE)
endfunction()
sqlr_deb_gzip("${SQLR_DEB_DIR}/changelog.Debian" "${SQLR_DEB_DIR}/changelog.Debian.gz")

add_custom_command(OUTPUT "${SQLR_DEB_DIR}/libsqlr0/symbols"
  COMMAND "${CMAKE_COMMAND}" -D "GENSYMBOLS=${SQLR_DPKG_GENSYMBOLS}" -D "LIBRARY=$<TARGET_FILE:sqlr>"
          -D "HOST_ARCH=$<$<BOOL:${CMAKE_CROSSCOMPILING}>:${SQLR_DEB_ARCH}>"
          -D "TEMPLATE=${CMAKE_CURRENT_LIST_DIR}/libsqlr0.symbols" -D "VERSION=${PROJECT_VERSION}"
          -D "WORK=${SQLR_DEB_DIR}/symbols-work" -D "OUT=${SQLR_DEB_DIR}/libsqlr0/symbols"
          -P "${CMAKE_CURRENT_LIST_DIR}/DebSymbols.cmake"
  DEPENDS sqlr "${CMAKE_CURRENT_LIST_DIR}/libsqlr0.symbols" "${CMAKE_CURRENT_LIST_DIR}/DebSymbols.cmake"
  VERBATIM)
list(APPEND SQLR_DEB_GENERATED "${SQLR_DEB_DIR}/libsqlr0/symbols")
configure_file("${CMAKE_CURRENT_LIST_DIR}/libsqlr0.triggers" "${SQLR_DEB_DIR}/libsqlr0/triggers" COPYONLY)

install(FILES "${SQLR_DEB_DIR}/changelog.Debian.gz" DESTINATION "${SQLR_RUNTIME_DOCDIR}" COMPONENT sqlr_runtime)
install(FILES "${SQLR_DEB_DIR}/changelog.Debian.gz" DESTINATION "${SQLR_DEV_DOCDIR}" COMPONENT sqlr_development)
set(SQLR_DEB_COMPONENTS sqlr_runtime sqlr_development)
if(SQLR_HAVE_TOOLS)
  list(APPEND SQLR_DEB_COMPONENTS ${SQLR_TOOLS_COMPONENT})
  target_link_options(${SQLR_CLI_TARGET} PRIVATE -Wl,-z,now)
  install(FILES "${SQLR_DEB_DIR}/changelog.Debian.gz" DESTINATION "${SQLR_TOOLS_DOCDIR}"
    COMPONENT ${SQLR_TOOLS_COMPONENT})
endif()
# In the default build, so cpack (which builds it first) has them.
add_custom_target(sqlr_deb_files ALL DEPENDS ${SQLR_DEB_GENERATED})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sqlr)
set(CPACK_PACKAGE_VENDOR sqlr)
set(CPACK_PACKAGE_CONTACT "${SQLR_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${SQLR_DEB_COMPONENTS})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SQLR_DEB_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

set(CPACK_DEBIAN_SQLR_RUNTIME_PACKAGE_NAME libsqlr0)
set(CPACK_DEBIAN_SQLR_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SQLR_RUNTIME_DESCRIPTION "inspect SQLite database files under firm limits (C ABI)
A library a host process loads to open existing SQLite database files and
list, describe, page through and change them under fixed limits, with JSON
answers. SQLite and yyjson are compiled in.")
# A shlibs file for tools that read only that, the symbols file for
# dpkg-shlibdeps, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The SONAME carries the major version, so any later 0.x release will do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_SQLR_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${SQLR_DEB_DIR}/libsqlr0/symbols;${SQLR_DEB_DIR}/libsqlr0/triggers")
set(CPACK_DEBIAN_SQLR_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SQLR_DEVELOPMENT_PACKAGE_NAME libsqlr-dev)
set(CPACK_DEBIAN_SQLR_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SQLR_DEVELOPMENT_PACKAGE_DEPENDS "libsqlr0 (= ${SQLR_DEB_VERSION})")
set(CPACK_DEBIAN_SQLR_DEVELOPMENT_DESCRIPTION "inspect SQLite database files under firm limits (development files)
The header, the development link, the API reference, and the pkg-config
and CMake package files for building hosts against libsqlr0.")

# The tool's Depends are filled in by DebFinish.cmake (CPack's dpkg-shlibdeps
# looks for libsqlr0 among the installed packages, and it is being built).
set(CPACK_DEBIAN_SQLR_TOOL_PACKAGE_NAME sqlr-tools)
set(CPACK_DEBIAN_SQLR_TOOL_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SQLR_TOOL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SQLR_TOOL_DESCRIPTION "inspect SQLite database files under firm limits (command-line tool)
The sqlr program lists the tables of an SQLite database file, describes
them and prints read-only queries as JSON or CSV, through libsqlr0.")

set(CPACK_SQLR_DEB_MULTIARCH "libsqlr0=same;libsqlr-dev=same;sqlr-tools=foreign")
set(CPACK_SQLR_DEB_SHLIBDEPS sqlr-tools)
# A cross build (the portable arm64 one, make deb-arm64) packs for its
# target: CPack would name the machine's architecture, and its dpkg-shlibdeps
# looks for the target's C library among the machine's installed packages.
# DebFinish.cmake reads libsqlr0's dependencies too then, with the sysroot's
# libc6 (its control files in the sysroot's DEBIAN/, as install-deps.sh
# portable puts them) standing as a package build tree.
if(CMAKE_CROSSCOMPILING)
  if(NOT SQLR_DEB_ARCH OR NOT EXISTS "${CMAKE_SYSROOT}/DEBIAN/symbols")
    message(FATAL_ERROR "A cross build of the Debian packages needs SQLR_DEB_ARCH and a sysroot with "
                        "libc6's control files in DEBIAN/ (cmake/portable, scripts/install-deps.sh portable)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SQLR_DEB_ARCH})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_SQLR_DEB_SHLIBDEPS libsqlr0 sqlr-tools)
  set(CPACK_SQLR_DEB_HOST_ARCH ${SQLR_DEB_ARCH})
  set(CPACK_SQLR_DEB_LIBC_ROOT "${CMAKE_SYSROOT}")
endif()
set(CPACK_SQLR_DPKG_DEB "${SQLR_DPKG_DEB}")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebFinish.cmake")
include(CPack)
