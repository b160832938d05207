# Shared part of the cross toolchain files: a Debian multiarch build for the
# triplet TOLVA_CROSS_TRIPLET, run under the user-mode emulator
# TOLVA_CROSS_EMULATOR. The target's libraries are installed beside the native
# ones (`dpkg --add-architecture`, tools/install-deps cross), so the root is the
# machine's own: the cross compiler and CMake look in /usr/include/<triplet>
# and /usr/lib/<triplet>, and the emulator finds the target's loader and
# libraries where the multiarch packages put them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOLVA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOLVA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TOLVA_CROSS_TRIPLET})

# Programs that the build runs (pkg-config, gzip, python3) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TOLVA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The kernel here may have no binfmt_misc entry for the target, so nothing
# built for it can be started by name: ctest, test discovery and the tests that
# start the program itself all go through the emulator.
if(NOT EXISTS ${TOLVA_CROSS_EMULATOR})
  message(FATAL_ERROR "${TOLVA_CROSS_EMULATOR} is missing: tools/install-deps cross")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVA_CROSS_EMULATOR})
