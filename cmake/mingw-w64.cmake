# Cross build for Windows x64 with mingw-w64 (the posix-thread variant). The libraries come from
# ZELKARO_MINGW_DEPS (scripts/mingw-deps); nothing is searched in the build machine's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELKARO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELKARO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELKARO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELKARO_MINGW_HOST}-windres)

if(NOT ZELKARO_MINGW_DEPS)
  set(ZELKARO_MINGW_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps/current")
endif()
set(ZELKARO_MINGW_DEPS "${ZELKARO_MINGW_DEPS}" CACHE PATH "Windows libraries (scripts/mingw-deps)")
set(CMAKE_FIND_ROOT_PATH /usr/${ZELKARO_MINGW_HOST} ${ZELKARO_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Test programs run under Wine, in a prefix of the build directory's own.
find_program(ZELKARO_WINE wine)
if(ZELKARO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEDLLOVERRIDES=winemenubuilder.exe=d
                                    WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${ZELKARO_WINE})
endif()
