# Cross build for 32-bit ARMv7 (hard float) routers with Debian's cross compiler and
# the armhf multiarch libraries (scripts/deps.sh armv7 installs both). Tests run under
# qemu-user through the emulator below.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# 64-bit file offsets as on the routers' C library (and so readdir works on 64-bit hosts).
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -Wno-psabi -D_FILE_OFFSET_BITS=64")

# Libraries and headers from the armhf multiarch paths only; programs (cmake's own
# helpers) from the host. Arch-independent package files (the JSON library's cmake
# files) live in /usr/share and are taken from there.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# The armhf C library of the multiarch packages is the one the program is linked
# against; the cross toolchain's own copy under /usr/arm-linux-gnueabihf may be an
# older build, and mixing its loader with the multiarch libraries crashes at the first
# thread. So the emulator takes the loader from the multiarch paths (no -L).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
