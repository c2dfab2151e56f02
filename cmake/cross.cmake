# Building for another Debian architecture with Debian's cross compilers,
# and running what was built under qemu-user. scripts/cross prepares the
# sysroot and passes:
#   CROSS_ARCH     Debian's name for the machine: arm64, armhf, s390x
#   CROSS_TRIPLET  aarch64-linux-gnu, arm-linux-gnueabihf, s390x-linux-gnu
#   CROSS_QEMU     qemu's name for the machine: aarch64, arm, s390x
#   CROSS_SYSROOT  where libcrypto and GoogleTest for it were put
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CROSS_ARCH CROSS_TRIPLET CROSS_QEMU CROSS_SYSROOT)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_OBJCOPY ${CROSS_TRIPLET}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${CROSS_TRIPLET}-strip CACHE FILEPATH "")

# The C library comes with the compiler; the rest from the sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET} ${CROSS_SYSROOT} ${CROSS_SYSROOT}/usr)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${CROSS_SYSROOT}/usr)
# OpenSSL keeps its machine-dependent header in the multiarch directory.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CROSS_SYSROOT}/usr/include/${CROSS_TRIPLET})

# Under qemu the programs run on Debian's own libraries for the machine,
# which scripts/cross unpacked into the sysroot; the tests' own children
# find them through QEMU_LD_PREFIX. No path of this build goes into the
# programs: the package must come out the same from any directory.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CROSS_QEMU}-static -L ${CROSS_SYSROOT})
set(CROSS_TEST_ENV QEMU_LD_PREFIX=${CROSS_SYSROOT})
set(CMAKE_SKIP_BUILD_RPATH ON)
