# Hardening of every image this build links, kept in one block.
#  - The strong stack protector and the checked forms of the C library's copy functions, with
#    the runtime's library (libssp) linked statically; a failed check ends in vexguard, never in
#    the runtime's illegal instruction (hardening/stack_guard_win32.c says why).
#  - A CodeView entry with a build id in each image, which ties it to its separated symbols.
#  - The same bytes from the same source at any path: no link time stamp, no build path.
# ASLR and NX are the linker's defaults (--dynamicbase, --nxcompat).
# Paths in images and debug files are relative to the source tree; the compiler runs in the
# build tree, which becomes ".".
set(VEX_HARDENING_COMPILE -fstack-protector-strong -D_FORTIFY_SOURCE=2 "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/="
    "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.")
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${VEX_HARDENING_COMPILE}>")
# The third-party library is made before this block.
target_compile_options(jsoncpp_static PRIVATE ${VEX_HARDENING_COMPILE})
# A DLL's preferred base would otherwise be a hash of its output path; ASLR moves it anyway.
#  - Control Flow Guard: every indirect call checked, the image's valid targets in its table.
#  - SafeSEH: the image lists the exception handlers it registers (the linker fails on any
#    object without the mark); one that registers none gets NO_SEH.
#  - A PDB beside each image, named bare in its CodeView entry (NAME.pdb), and a link time
#    stamp that is a hash of the image: the same bytes from the same source, a key for a
#    symbol store.
#  - libc++'s "fast" hardening: bounds of operator[], front/back of empty containers, and the
#    like, checked inline; a failed check ends as a failed cookie does.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-mguard=cf>")
add_compile_definitions(_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST)
target_compile_definitions(jsoncpp_static PRIVATE _LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_FAST)
target_compile_options(jsoncpp_static PRIVATE -mguard=cf)
add_link_options(-fstack-protector-strong -mguard=cf -Wl,--wrap=__stack_chk_fail -Wl,--wrap=__chk_fail
                 -Wl,-Xlink=-safeseh -Wl,-Xlink=-Brepro -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%
                 -Wl,-Xlink=-pdbsourcepath:.
                 -Wl,-Xlink=-debug:nodwarf
                 -Wl,--disable-auto-image-base)
add_library(vexguard STATIC "${CMAKE_SOURCE_DIR}/hardening/stack_guard_win32.c")
# Every target made from here on links it.
link_libraries(vexguard)

# vex_link_map(target): the target's link map in maps/ (the linker's MSVC-style map: each public
# symbol with its archive:member), which names every archive member the
# image takes in (the package check holds them against the third-party notices).
function(vex_link_map target)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  target_link_options(${target} PRIVATE "-Wl,-Xlink=-map:${CMAKE_BINARY_DIR}/maps/${name}.map")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/maps")
endfunction()
