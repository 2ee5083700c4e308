# The portable build for arm64 (see toolchain.cmake), linked with the binutils
# of Debian's aarch64 cross toolchain; its programs run on x86-64 under
# qemu-aarch64-static with the sysroot as their root.
set(SQLR_TRIPLET aarch64-linux-gnu)
set(SQLR_PROCESSOR aarch64)
set(SQLR_DEB_ARCH arm64)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
find_program(SQLR_QEMU_AARCH64 qemu-aarch64-static)
if(SQLR_QEMU_AARCH64 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SQLR_QEMU_AARCH64};-L;${SQLR_SYSROOT}")
endif()
