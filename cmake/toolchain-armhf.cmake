# Cross build for 32-bit ARM (hard float) from Debian's armhf packages:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# scripts/setup --target armhf installs the compiler, the armhf libraries
# and qemu-user; ctest runs every test binary under qemu-arm.
set(ZV_CROSS_TRIPLE arm-linux-gnueabihf)
set(ZV_CROSS_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZV_CROSS_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-target.cmake)
