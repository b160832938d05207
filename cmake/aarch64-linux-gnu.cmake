# Cross build for 64-bit ARM (arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOLVA_CROSS_TRIPLET aarch64-linux-gnu)
set(TOLVA_CROSS_EMULATOR /usr/bin/qemu-aarch64-static)
set(TOLVA_DEB_ARCH arm64)  # Debian's name for it, in the package's Architecture field
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
