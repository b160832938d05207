# Cross build for 32-bit ARM with hardware floating point (armhf, ARMv7):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TOLVA_CROSS_TRIPLET arm-linux-gnueabihf)
set(TOLVA_CROSS_EMULATOR /usr/bin/qemu-arm-static)
set(TOLVA_DEB_ARCH armhf)  # Debian's name for it, in the package's Architecture field
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
