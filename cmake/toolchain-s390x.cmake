# Cross build for s390x, the big-endian target, from Debian's s390x
# packages:
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
# scripts/setup --target s390x installs the compiler, the s390x libraries
# and qemu-user; ctest runs every test binary under qemu-s390x.
set(ZV_CROSS_TRIPLE s390x-linux-gnu)
set(ZV_CROSS_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZV_CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-target.cmake)
