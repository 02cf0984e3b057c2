# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread model).
# The executables carry their C and C++ runtimes (static), so they need no DLLs
# beside them; tests run through Wine (tests/win32/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MODELOOM_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MODELOOM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MODELOOM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MODELOOM_MINGW_TRIPLE}-windres)

# Libraries and packages come only from the cross sysroot; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MODELOOM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and gtest_discover_tests) run the test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/wine-run.sh)
