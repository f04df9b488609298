# Cross build for a Debian architecture with Debian's cross compilers and the
# target's multiarch libraries (the root scripts/setup.sh cross makes).
# Included by arm64.cmake and armhf.cmake, which name VANTREL_CROSS_TRIPLET
# and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VANTREL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VANTREL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VANTREL_CROSS_TRIPLET})
# Libraries and packages' CMake files are found in /usr/lib/<triplet>;
# programs (moc, rcc, esbuild) are the build machine's.

# The build's own tools and the tests run under user-mode qemu; the
# target's loader and libraries lie in their multiarch places.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_CROSS_QEMU})
