# The project builds with LLVM 19 only: clang-19 for C and C++, lld for every
# link (CMake's own compiler checks included) and the LLVM archiver.
set(LLVM19_BIN /usr/lib/llvm-19/bin)

set(CMAKE_C_COMPILER ${LLVM19_BIN}/clang)
set(CMAKE_CXX_COMPILER ${LLVM19_BIN}/clang++)
set(CMAKE_AR ${LLVM19_BIN}/llvm-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${LLVM19_BIN}/llvm-ranlib CACHE FILEPATH "ranlib")
set(CMAKE_NM ${LLVM19_BIN}/llvm-nm CACHE FILEPATH "nm")
set(CMAKE_OBJCOPY ${LLVM19_BIN}/llvm-objcopy CACHE FILEPATH "objcopy")
set(CMAKE_OBJDUMP ${LLVM19_BIN}/llvm-objdump CACHE FILEPATH "objdump")
set(CMAKE_STRIP ${LLVM19_BIN}/llvm-strip CACHE FILEPATH "strip")
set(CMAKE_LINKER ${LLVM19_BIN}/ld.lld CACHE FILEPATH "linker")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
