# Cross build for 32-bit big-endian PowerPC (7450 class, with AltiVec), run under user-mode
# emulation. The AltiVec choice itself follows MARLUNE_ALTIVEC in CMakeLists.txt, so that
# `marlune` stays scalar: the compiler would otherwise auto-vectorise with AltiVec.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(MARLUNE_PPC_TRIPLE powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${MARLUNE_PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MARLUNE_PPC_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${MARLUNE_PPC_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-mcpu=7450")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=7450")
# Static programs need no target sysroot at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# qemu's default PowerPC CPU has no AltiVec unit.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -cpu 7450)
