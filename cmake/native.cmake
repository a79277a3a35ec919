# Native build of the portable code with AddressSanitizer and UndefinedBehaviorSanitizer,
# its tests, and the libFuzzer targets under fuzz/. With VEX_SANITIZER=thread, a build of its
# own: the tree and its tests under ThreadSanitizer.
set(VEX_SANITIZER "address" CACHE STRING "address (with undefined behaviour) or thread")
if(VEX_SANITIZER STREQUAL "thread")
  set(VEX_SAN -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(VEX_SAN -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
# The digest benchmarks, before the sanitizers' flags: they measure the code as it ships.
if(NOT VEX_SANITIZER STREQUAL "thread")
  add_subdirectory("${CMAKE_SOURCE_DIR}/bench" "${CMAKE_BINARY_DIR}/bench")
endif()
add_compile_options(-Wall -Wextra -Wno-unused-parameter ${VEX_SAN})
# The tree lock's rules (support/thread_safety.h) are checked here, and a broken one stops the
# build: `make test` builds this first.
add_compile_options(-Wthread-safety -Werror=thread-safety)
add_link_options(${VEX_SAN})

add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

if(VEX_SANITIZER STREQUAL "thread")
  list(TRANSFORM VEX_TREE_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
  list(TRANSFORM VEX_TREE_TESTS PREPEND "${CMAKE_SOURCE_DIR}/")
  add_library(vextree STATIC ${VEX_TREE_SOURCES})
  target_include_directories(vextree PUBLIC "${CMAKE_SOURCE_DIR}")
  add_executable(tree_tests ${VEX_TREE_TESTS})
  target_link_libraries(tree_tests PRIVATE vextree gmock gtest_main)
  target_include_directories(tree_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  add_test(NAME tree_threads COMMAND tree_tests)
  set_tests_properties(tree_threads PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  return()
endif()

# Test-only libraries: the references and JsonCpp go in beside the portable code.
list(APPEND VEX_PORTABLE_SOURCES ${VEX_NATIVE_STANDINS} ${VEX_REFERENCE_SOURCES})
list(TRANSFORM VEX_PORTABLE_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
list(TRANSFORM VEX_PORTABLE_TESTS PREPEND "${CMAKE_SOURCE_DIR}/")
add_library(vexbytes STATIC ${VEX_PORTABLE_SOURCES})
target_include_directories(vexbytes PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
target_link_libraries(vexbytes PUBLIC jsoncpp_static)

# The same code with coverage instrumentation for the fuzzers: without it libFuzzer sees only
# the target's own file and cannot steer into the code under test.
add_library(vexbytes_fuzz STATIC ${VEX_PORTABLE_SOURCES})
target_compile_options(vexbytes_fuzz PRIVATE -fsanitize=fuzzer-no-link)
target_include_directories(vexbytes_fuzz PUBLIC "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
target_link_libraries(vexbytes_fuzz PUBLIC jsoncpp_static)

add_executable(native_tests ${VEX_PORTABLE_TESTS})
target_link_libraries(native_tests PRIVATE vexbytes gmock gtest_main)
target_include_directories(native_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
add_test(NAME native COMMAND native_tests)

# The module's code as the Windows target sees it, through the same analysis: the queue's and
# the lifecycle's locks live in Windows-only code. Syntax only, against the sysroot's mingw-w64
# headers and libc++ the module is built with; a broken lock rule stops the build here.
execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/toolchain/sysroot.sh" dir
  OUTPUT_VARIABLE VEX_WIN32_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(VEX_WIN32_CHECK
  clang++-19 --target=i686-w64-mingw32 --sysroot=${VEX_WIN32_SYSROOT} -resource-dir=${VEX_WIN32_SYSROOT}/lib/clang/19
  -stdlib=libc++ -fsyntax-only -std=c++17
  -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601
  -I "${CMAKE_SOURCE_DIR}" -I "${CMAKE_SOURCE_DIR}/include" -Wthread-safety -Werror=thread-safety)
vex_core_sources(VEX_WIN32_CHECKED)
set(stamps "")
foreach(src ${VEX_WIN32_CHECKED})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
  set(stamp "${CMAKE_BINARY_DIR}/win32-lock-check/${rel}.checked")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${VEX_WIN32_CHECK} -MD -MF "${stamp}.d" -MT "${stamp}" "${src}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${src}" DEPFILE "${stamp}.d" VERBATIM)
  list(APPEND stamps "${stamp}")
endforeach()
add_custom_target(win32_lock_check ALL DEPENDS ${stamps})

# Wrong uses of each lock that the build must refuse, built only by the lock_rules entry: the
# tree lock and the kept digests' lock in the native build, the queue's and the lifecycle's
# through the Windows target's check above.
add_library(lock_rules_violation OBJECT EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/tests/engine/lock_rules_violation.cpp")
target_include_directories(lock_rules_violation PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/include")
set(VEX_WIN32_VIOLATION "${CMAKE_SOURCE_DIR}/tests/module/lock_rules_violation_win32.cpp")
add_custom_target(lock_rules_violation_win32 COMMAND ${VEX_WIN32_CHECK} "${VEX_WIN32_VIOLATION}" VERBATIM)
add_test(NAME lock_rules
  COMMAND /bin/bash "${CMAKE_SOURCE_DIR}/scripts/check-lock-rules.sh" "${CMAKE_BINARY_DIR}"
          lock_rules_violation "${CMAKE_SOURCE_DIR}/tests/engine/lock_rules_violation.cpp"
          lock_rules_violation_win32 "${VEX_WIN32_VIOLATION}")

# fuzz/<name>_fuzz.cpp: one libFuzzer target each; `make test` runs each for a short fixed
# number of runs over its seed corpus (fuzz/corpus/<name>/ and fuzz/regressions/<name>/).
file(GLOB VEX_FUZZERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp")
foreach(src ${VEX_FUZZERS})
  get_filename_component(stem "${src}" NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name "${stem}")
  add_executable(fuzz_${name} "${src}")
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE vexbytes_fuzz)
  set(dirs "")
  foreach(d "${CMAKE_SOURCE_DIR}/fuzz/regressions/${name}" "${CMAKE_BINARY_DIR}/fuzz-seeds/${name}")
    list(APPEND dirs "${d}")
  endforeach()
  add_test(NAME fuzz_${name}
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/fuzz-smoke.sh" "$<TARGET_FILE:fuzz_${name}>" ${name}
            "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
endforeach()

# The digest tool, natively: the same digest code over Unix paths.
add_executable(vexdigest "${CMAKE_SOURCE_DIR}/tools/vexdigest.cpp")
target_link_libraries(vexdigest PRIVATE vexbytes)
# Its digests of Wine's own PE32 and PE32+ DLLs against hashlib and pefile.
add_test(NAME digests_agreement
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tests/digests/imphash_agreement.py" "$<TARGET_FILE:vexdigest>"
          /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)

# Seeds of the digest fuzzers: fixture images, a few small real images, MD5 messages.
set(VEX_DIGEST_SEEDS "${CMAKE_BINARY_DIR}/fuzz-seeds")
set(VEX_SEED_REAL_IMAGES "")
foreach(f /usr/lib/i386-linux-gnu/wine/i386-windows/version.dll /usr/lib/i386-linux-gnu/wine/i386-windows/icmp.dll
          /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/version.dll /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/icmp.dll)
  if(EXISTS "${f}")
    list(APPEND VEX_SEED_REAL_IMAGES "${f}")
  endif()
endforeach()
add_executable(digest_seed_images "${CMAKE_SOURCE_DIR}/fuzz/seed_images.cpp")
target_include_directories(digest_seed_images PRIVATE "${CMAKE_SOURCE_DIR}/tests")
add_custom_command(TARGET digest_seed_images POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VEX_DIGEST_SEEDS}/pe_import" "${VEX_DIGEST_SEEDS}/md5"
  COMMAND digest_seed_images "${VEX_DIGEST_SEEDS}/pe_import" "${VEX_DIGEST_SEEDS}/md5" ${VEX_SEED_REAL_IMAGES})
