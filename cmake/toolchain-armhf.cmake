# The device: 32-bit ARM, little-endian, hard-float. Debian's cross compiler
# (crossbuild-essential-armhf) with the armhf -dev packages installed beside the host's
# (multiarch): libraries under /usr/lib/arm-linux-gnueabihf, shared headers under /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip)

# Test programs run here under qemu (its loader and libraries come from the armhf packages).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# pkg-config answers for armhf only, never with the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
