# Cross build for 32-bit Windows with clang-19, lld and libc++ on this project's own
# i686-w64-mingw32 sysroot (toolchain/sysroot.sh makes it; the bootstrap runs it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
if(NOT VEX_SYSROOT)
  execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../toolchain/sysroot.sh" dir
                  OUTPUT_VARIABLE VEX_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(VEX_SYSROOT "${VEX_SYSROOT}" CACHE PATH "The i686-w64-mingw32 sysroot" FORCE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEX_SYSROOT)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_SYSROOT "${VEX_SYSROOT}")
set(CMAKE_RC_COMPILER llvm-windres-19)
set(CMAKE_AR llvm-ar-19)
set(CMAKE_RANLIB llvm-ranlib-19)
set(CMAKE_FIND_ROOT_PATH "${VEX_SYSROOT}/i686-w64-mingw32")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The builtins live under the sysroot's copy of clang's resource folder.
set(CMAKE_C_FLAGS_INIT "-resource-dir=${VEX_SYSROOT}/lib/clang/19")
set(CMAKE_CXX_FLAGS_INIT "-resource-dir=${VEX_SYSROOT}/lib/clang/19 -stdlib=libc++")
# The resource compiler preprocesses with clang, which is told the target and the headers.
set(CMAKE_RC_FLAGS_INIT "--target=pe-i386 --preprocessor-arg=--target=i686-w64-mingw32 --preprocessor-arg=--sysroot=${VEX_SYSROOT}")
# Everything static: the module and every program import system DLLs only.
set(VEX_LINK_INIT "-static -fuse-ld=lld -rtlib=compiler-rt -unwindlib=libunwind -stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VEX_LINK_INIT}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${VEX_LINK_INIT}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${VEX_LINK_INIT}")
