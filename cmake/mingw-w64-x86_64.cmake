# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the -posix thread model:
# the win32 one of GCC 12 has no std::thread). scripts/windows.sh uses this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(raduviroda_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${raduviroda_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${raduviroda_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${raduviroda_mingw_triplet}-windres)

# Libraries and headers come from the MinGW sysroot and the folders the caller adds to
# CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${raduviroda_mingw_triplet} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs and the extension must run on a machine without MinGW's runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run the Windows programs under Wine, through a script that keeps Wine's helper processes
# away from ctest's output pipe.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_test_program.sh")
