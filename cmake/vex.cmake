# Small helpers shared by every folder of the build.

# vex_core_sources(VAR): the module's code but the DLL entry: what the core library holds.
function(vex_core_sources var)
  vex_glob_sources(found include module engine probes digests intake siblings support)
  list(FILTER found EXCLUDE REGEX "/module/dll_(main|heap_win32)\\.cpp$")
  # The native build's stand-ins for the system never go into the module.
  list(FILTER found EXCLUDE REGEX "_posix\\.cpp$")
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# vex_glob_sources(VAR dir...): every .cpp of the given folders, recursively.
function(vex_glob_sources var)
  set(out "")
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND out ${found})
  endforeach()
  list(SORT out)
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# vex_stage(target [SUBDIR dir]): put the target's file into the staged deployment folder.
function(vex_stage target)
  cmake_parse_arguments(S "" "SUBDIR" "" ${ARGN})
  set(dest "${VEX_STAGE_DIR}")
  if(S_SUBDIR)
    set(dest "${VEX_STAGE_DIR}/${S_SUBDIR}")
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${dest}" LIBRARY_OUTPUT_DIRECTORY "${dest}")
endfunction()

# Where the tests find what they use. A test program finds the staged folder above itself
# (build/stage for build/win32); only a staged folder elsewhere is named to it. The Wine
# environment itself, the prefix above all, is read when a test runs (scripts/wine-env.sh through
# VEX_WINE_RUN): the exported WINEPREFIX if there is one, else the build tree's, the same one
# the test runner serves.
get_filename_component(VEX_STAGE_ABOVE "${CMAKE_BINARY_DIR}/../stage" ABSOLUTE)
get_filename_component(VEX_STAGE_GIVEN "${VEX_STAGE_DIR}" ABSOLUTE)
if(VEX_STAGE_GIVEN STREQUAL VEX_STAGE_ABOVE)
  set(VEX_WINE_ENV "")
else()
  set(VEX_WINE_ENV "VEX_STAGE_DIR=${VEX_STAGE_DIR}")
endif()
set(VEX_WINE_RUN /bin/bash "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh")

# Where the Wine entries leave GoogleTest's XML, which the validation entry compares with.
set(VEX_TEST_RESULTS "${CMAKE_BINARY_DIR}/test-results")

# vex_add_wine_test(name program [args...]): one CTest entry that runs a Windows program under
# Wine. The validation kit runs the same program: vex_kit_program says how.
function(vex_add_wine_test name target)
  find_program(VEX_WINE wine REQUIRED)
  add_test(NAME ${name} COMMAND ${VEX_WINE_RUN} "${VEX_WINE}" "$<TARGET_FILE:${target}>" ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${VEX_WINE_ENV}" FIXTURES_SETUP vex_wine_results)
endfunction()

# vex_kit_program(name KIND target [FILES files...]): a line of the validation kit's list of
# programs (build/win32/validation-programs.txt): KIND gtest (GoogleTest's XML) or plain (one
# case: exit code 0 or not, the staged module as its argument), the program and the files that
# must stand beside it.
function(vex_kit_program name kind target)
  cmake_parse_arguments(K "" "" "FILES" ${ARGN})
  string(JOIN "," files ${K_FILES})
  set_property(GLOBAL APPEND PROPERTY VEX_KIT_PROGRAMS "${kind}|${name}|$<TARGET_FILE:${target}>|${files}")
endfunction()

# vex_add_test_program(subsystem [DEPENDS targets...] [LIBS libs...] [KIT_FILES files...]
#                      [SPLIT part filter...]):
# tests/<subsystem>/*.cpp become the program test_<subsystem>, run as one CTest entry and in the
# validation kit, with KIT_FILES beside it there. Each SPLIT pair runs the tests its GoogleTest
# filter names as an entry <subsystem>_<part> of its own, beside the entry of the rest, so a long
# test runs in parallel with its program's others; its results go to <subsystem>@<part>.xml.
function(vex_add_test_program name)
  cmake_parse_arguments(T "" "" "DEPENDS;LIBS;KIT_FILES;SPLIT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp")
  # The lock rules' wrong uses are only ever checked, never built into a program.
  list(FILTER srcs EXCLUDE REGEX "/lock_rules_violation[^/]*\\.cpp$")
  if(NOT srcs)
    return()  # headers shared by the test programs
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE vexreference vexcore gmock_main ${T_LIBS})
  target_include_directories(test_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  if(T_DEPENDS)
    add_dependencies(test_${name} ${T_DEPENDS})
  endif()
  vex_kit_program(${name} gtest test_${name} FILES ${T_KIT_FILES})
  set(xml "--gtest_output=xml:Z:${VEX_TEST_RESULTS}/${name}")
  if(NOT T_SPLIT)
    vex_add_wine_test(${name} test_${name} "${xml}.xml")
    return()
  endif()
  set(rest "")
  list(LENGTH T_SPLIT n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET T_SPLIT ${i} part)
    list(GET T_SPLIT ${j} filter)
    vex_add_wine_test(${name}_${part} test_${name} "--gtest_filter=${filter}" "${xml}@${part}.xml")
    string(APPEND rest ":${filter}")
  endforeach()
  string(SUBSTRING "${rest}" 1 -1 rest)
  vex_add_wine_test(${name} test_${name} "--gtest_filter=-${rest}" "${xml}.xml")
endfunction()

# vex_version_resource(target DESCRIPTION text): the version resource of a shipped image, from
# the project's VERSION.
function(vex_version_resource target)
  cmake_parse_arguments(V "" "DESCRIPTION" "" ${ARGN})
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(VEX_RC_FILE "${name}.exe")
    set(VEX_RC_TYPE VFT_APP)
  else()
    set(VEX_RC_FILE "${name}.dll")
    set(VEX_RC_TYPE VFT_DLL)
  endif()
  set(VEX_RC_NAME "${name}")
  set(VEX_RC_DESCRIPTION "${V_DESCRIPTION}")
  set(VEX_VERSION_TWEAK 0)
  if(PROJECT_VERSION_TWEAK)
    set(VEX_VERSION_TWEAK ${PROJECT_VERSION_TWEAK})
  endif()
  set(rc "${CMAKE_BINARY_DIR}/version/${name}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()

# Shipped images link only what they call. Every object of the Windows build gets a section per
# function and per datum, so that the link of a shipped image (the module, procenv, the samples)
# can drop every section nothing it runs reaches.
if(NOT VEX_NATIVE)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()
function(vex_shipped_image target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
endfunction()
