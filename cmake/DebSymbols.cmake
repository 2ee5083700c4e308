# Writes the libsqlr0 symbols control file from the built shared object:
# every exported symbol, each with the version that first had it. The
# template keeps those versions for the functions the header has declared;
# a symbol it does not list gets this build's version. A symbol the template
# lists that the library no longer exports fails the build (dpkg-gensymbols
# -c1): it would break hosts built against an earlier release.
#
# HOST_ARCH, for a cross build, is the Debian architecture the library is
# for (dpkg-gensymbols then reads it with that architecture's objdump).
#
#   cmake -D GENSYMBOLS=... -D LIBRARY=... -D TEMPLATE=... -D VERSION=... -D WORK=... -D OUT=... [-D HOST_ARCH=...] -P DebSymbols.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/root")
set(arch_option "")
if(HOST_ARCH)
  set(ENV{DEB_HOST_ARCH} "${HOST_ARCH}")
  set(arch_option "-a${HOST_ARCH}")
endif()
execute_process(
  COMMAND "${GENSYMBOLS}" -q -plibsqlr0 "-v${VERSION}" ${arch_option} "-P${WORK}/root" "-e${LIBRARY}"
          "-I${TEMPLATE}" "-O${WORK}/symbols" -c1
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-gensymbols failed (${rc}): a symbol of ${TEMPLATE} is missing from ${LIBRARY}")
endif()
file(COPY_FILE "${WORK}/symbols" "${OUT}" ONLY_IF_DIFFERENT)
