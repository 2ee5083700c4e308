/* Included first in every unit of the portable build (toolchain.cmake): the
   few functions whose newest symbol version would raise the C library the
   shared object needs are bound to their first version instead.
    - glibc 2.29 gave exp, exp2, log, log2 and pow new versions: the same
      functions without the old SVID error handling, which only changes how
      an error is reported (the library reads no errno or matherr of theirs);
      the results are the same.
    - glibc 2.28 added fcntl64, which its headers call in place of fcntl when
      files are 64-bit (SQLite asks for that); on a 64-bit target the two are
      one function.
   Both sets exist since the first glibc of each target. */
#if defined(__linux__) && !defined(__ASSEMBLER__)
#if defined(__x86_64__)
#define SQLR_GLIBC_FIRST "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define SQLR_GLIBC_FIRST "GLIBC_2.17"
#endif
#ifdef SQLR_GLIBC_FIRST
__asm__(".symver exp,exp@" SQLR_GLIBC_FIRST);
__asm__(".symver exp2,exp2@" SQLR_GLIBC_FIRST);
__asm__(".symver log,log@" SQLR_GLIBC_FIRST);
__asm__(".symver log2,log2@" SQLR_GLIBC_FIRST);
__asm__(".symver pow,pow@" SQLR_GLIBC_FIRST);
__asm__(".symver fcntl64,fcntl@" SQLR_GLIBC_FIRST);
#undef SQLR_GLIBC_FIRST
#endif
#endif
