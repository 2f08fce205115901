# The mingw-w64 compilers for Windows programs and DLLs of ours (the posix
# flavour, for std::thread), 64-bit and 32-bit; each is empty when missing.
find_program(MINGW_X64_CXX x86_64-w64-mingw32-g++-posix)
find_program(MINGW_I686_CXX i686-w64-mingw32-g++-posix)
find_program(MINGW_X64_CC x86_64-w64-mingw32-gcc-posix)
find_program(MINGW_I686_CC i686-w64-mingw32-gcc-posix)
