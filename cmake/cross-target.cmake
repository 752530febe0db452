# Shared part of the cross toolchain files. The compiler is
# ${ZV_CROSS_TRIPLE}-g++ with its own C and C++ runtime; the target's
# libraries are Debian's packages for the target unpacked into a sysroot
# (scripts/setup --target ARCH). Programs built for the target run under
# ${ZV_CROSS_QEMU} with that sysroot: ctest, gtest discovery and the tests
# that start other programs (ZV_TEST_EMULATOR) all use the same command.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZV_CROSS_TRIPLE})

if(DEFINED ENV{ZV_CROSS_SYSROOTS})
  set(ZV_CROSS_SYSROOT $ENV{ZV_CROSS_SYSROOTS}/${ZV_CROSS_ARCH})
else()
  set(ZV_CROSS_SYSROOT /var/cache/zorivazed-cross/${ZV_CROSS_ARCH})
endif()
if(NOT EXISTS ${ZV_CROSS_SYSROOT}/usr/lib/${ZV_CROSS_TRIPLE})
  message(FATAL_ERROR "no sysroot for ${ZV_CROSS_ARCH} in ${ZV_CROSS_SYSROOT}: run scripts/setup --target ${ZV_CROSS_ARCH}")
endif()

set(CMAKE_FIND_ROOT_PATH ${ZV_CROSS_SYSROOT} /usr/${ZV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(_zv_libdirs ${ZV_CROSS_SYSROOT}/usr/lib/${ZV_CROSS_TRIPLE} ${ZV_CROSS_SYSROOT}/lib/${ZV_CROSS_TRIPLE})
set(CMAKE_C_FLAGS_INIT "-isystem ${ZV_CROSS_SYSROOT}/usr/include -isystem ${ZV_CROSS_SYSROOT}/usr/include/${ZV_CROSS_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
string(REPLACE ";" ":" _zv_rpath_link "${_zv_libdirs}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${ZV_CROSS_SYSROOT}/usr/lib/${ZV_CROSS_TRIPLE} -Wl,-rpath-link,${_zv_rpath_link}")
endforeach()

# pkg-config reads only the target's .pc files and puts the sysroot in
# front of their paths.
set(ENV{PKG_CONFIG_LIBDIR} ${ZV_CROSS_SYSROOT}/usr/lib/${ZV_CROSS_TRIPLE}/pkgconfig:${ZV_CROSS_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZV_CROSS_SYSROOT})

find_program(ZV_CROSS_QEMU_PATH ${ZV_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZV_CROSS_QEMU_PATH};-L;${ZV_CROSS_SYSROOT})
