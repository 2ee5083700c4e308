# The portable build for x86-64 (see toolchain.cmake).
set(SQLR_TRIPLET x86_64-linux-gnu)
set(SQLR_PROCESSOR x86_64)
set(SQLR_DEB_ARCH amd64)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake")
