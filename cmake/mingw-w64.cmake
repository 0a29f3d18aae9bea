# Cross-building for 64-bit Windows with Debian's MinGW-w64 toolchain (the
# POSIX-threads flavour, so std::thread and std::mutex work).
#
# TC_MINGW_PREFIXES: the folders holding the libraries built for Windows
# (include/ and lib/ each); they are the only places libraries are looked up,
# so no Linux header or library can slip in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TC_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TC_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TC_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TC_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TC_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TC_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# The toolchain file is read again for every try-compile: pass the prefixes on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TC_MINGW_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${TC_MINGW_TRIPLET} ${TC_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later; everything linked in, so an .exe needs no DLL beside it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
