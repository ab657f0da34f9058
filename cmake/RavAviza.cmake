# Shared helpers for the project's targets.

# Every test program labelled "threads" (the threaded layers), so the ThreadSanitizer build can
# build only those: cmake --build build-tsan --target threads_tests.
add_custom_target(threads_tests)

# The definitions every test program's sources are compiled with.
function(_ravaviza_test_definitions out)
  set(${out}
    RAVAVIZA_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
    RAVAVIZA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RAVAVIZA_PYTHON="${RAVAVIZA_PYTHON}"
    PARENT_SCOPE)
endfunction()

# The test programs' shared main, compiled once, and (with clang) the precompiled header of
# GoogleTest, the standard library and nlohmann-json that every test source is compiled with:
# clang reads only the parts of it a source uses, which halves a test source's compile time. The
# g++ build has none (it would save g++ about 1 s of a test source's 5-15 s): it is the one build
# that compiles every file on its own, so a missing include fails there. The header is compiled
# as the test programs' own sources are (-fPIC, which programs linking Qt need anyway, the same
# definitions and optimisation), so one copy serves them all. Definitions a test program adds must
# not be names these headers use.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(_ravaviza_test_pch_default ON)
else()
  set(_ravaviza_test_pch_default OFF)
endif()
option(RAVAVIZA_TEST_PCH "Compile the tests with a shared precompiled header" ${_ravaviza_test_pch_default})
# The standard headers in every precompiled header of the project, and those of the test programs'.
set(RAVAVIZA_PCH_STD_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <regex> <set> <sstream>
  <string> <string_view> <thread> <vector>)
set(RAVAVIZA_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${RAVAVIZA_PCH_STD_HEADERS}
  <nlohmann/json.hpp>)

# Under AddressSanitizer and UndefinedBehaviorSanitizer the test programs' own sources (not the
# libraries they test) are compiled without optimisation: instrumented code takes clang about
# twice as long to optimise as to generate, the sanitizers check every access either way, clang's
# warnings do not depend on it, and a test's time goes to the code it tests or to waiting. The
# ThreadSanitizer build keeps -O1 (it builds few tests, and slower test code shifts the
# interleavings it sees); the g++ build keeps -O2 everywhere for its flow-sensitive warnings.
if(RAVAVIZA_SANITIZE)
  set(_ravaviza_test_o0_default ON)
else()
  set(_ravaviza_test_o0_default OFF)
endif()
option(RAVAVIZA_TEST_O0 "Compile the test programs' own sources with -O0" ${_ravaviza_test_o0_default})
function(_ravaviza_test_optimisation target)
  if(RAVAVIZA_TEST_O0)
    # After the configuration's -O1, so it wins.
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
function(_ravaviza_test_main)
  if(TARGET ravaviza_testmain)
    return()
  endif()
  add_library(ravaviza_testmain OBJECT ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_link_libraries(ravaviza_testmain PUBLIC GTest::gtest GTest::gmock Threads::Threads)
  _ravaviza_test_definitions(_definitions)
  target_compile_definitions(ravaviza_testmain PRIVATE ${_definitions})
  set_target_properties(ravaviza_testmain PROPERTIES POSITION_INDEPENDENT_CODE ON)
  _ravaviza_test_optimisation(ravaviza_testmain)
  if(RAVAVIZA_TEST_PCH)
    target_precompile_headers(ravaviza_testmain PRIVATE ${RAVAVIZA_TEST_PCH_HEADERS})
  endif()
endfunction()

# ravaviza_test(NAME name LABELS l1 [l2...] SOURCES s... [LIBS lib...] [PLAIN_CASES Suite.Case...])
# A GoogleTest executable whose cases are registered with ctest under the given labels.
# PLAIN_CASES names the cases (a parameterised one without its prefix and parameter) whose checks
# hold only in a build without sanitizers: memory figures (testsupport::kMemoryFiguresMeaningful)
# and signals AddressSanitizer keeps for itself (testsupport::kAddressSanitizer). They get the
# label "plain" as well, which is all the g++ stage of CI runs: every other check runs under the
# sanitizers. A test program whose sources ask those questions must name its cases here.
function(ravaviza_test)
  cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS;PLAIN_CASES" ${ARGN})
  _ravaviza_check_plain_cases(${T_NAME} "${T_SOURCES}" "${T_PLAIN_CASES}")
  _ravaviza_test_main()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ravaviza_testmain ravaviza_testsupport
    GTest::gtest GTest::gmock Threads::Threads)
  _ravaviza_test_optimisation(${T_NAME})
  set_property(TARGET ${T_NAME} PROPERTY RAVAVIZA_TEST_PROGRAM ON)
  if(RAVAVIZA_TEST_PCH)
    # After the -fPIE of programs, so it wins.
    target_compile_options(${T_NAME} PRIVATE -fPIC)
    target_precompile_headers(${T_NAME} REUSE_FROM ravaviza_testmain)
  endif()
  if("threads" IN_LIST T_LABELS)
    add_dependencies(threads_tests ${T_NAME})
  endif()
  _ravaviza_test_definitions(_definitions)
  target_compile_definitions(${T_NAME} PRIVATE ${_definitions})
  # gtest_discover_tests splits a list of labels into separate properties on its way to the
  # generated script, so the labels are set by a script of our own that ctest reads after it.
  list(GET T_LABELS 0 _first)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${_first}" FIXTURES_REQUIRED machine_folders
    DISCOVERY_TIMEOUT 60)
  list(LENGTH T_LABELS _count)
  if(_count GREATER 1 OR T_PLAIN_CASES)
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
    set(_text "if(DEFINED ${T_NAME}_TESTS)\n")
    if(_count GREATER 1)
      string(APPEND _text
        "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
    endif()
    if(T_PLAIN_CASES)
      # "Prefix/Suite.Case/parameter" and "Suite.Case" both name the case Suite.Case. A named case
      # that is not among the discovered ones stops ctest, so a renamed case can't drop out unseen.
      string(APPEND _text
        "  set(_plain_cases \"${T_PLAIN_CASES}\")\n"
        "  set(_plain_found)\n"
        "  foreach(_test IN LISTS ${T_NAME}_TESTS)\n"
        "    string(REGEX REPLACE \"^[^./]*/\" \"\" _case \"\${_test}\")\n"
        "    string(REGEX REPLACE \"/[^/]*$\" \"\" _case \"\${_case}\")\n"
        "    list(FIND _plain_cases \"\${_case}\" _at)\n"
        "    if(NOT _at EQUAL -1)\n"
        "      set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${T_LABELS};plain\")\n"
        "      list(APPEND _plain_found \"\${_case}\")\n"
        "    endif()\n"
        "  endforeach()\n"
        "  foreach(_case IN LISTS _plain_cases)\n"
        "    list(FIND _plain_found \"\${_case}\" _at)\n"
        "    if(_at EQUAL -1)\n"
        "      message(FATAL_ERROR \"${T_NAME}: plain case \${_case} is not one of its tests\")\n"
        "    endif()\n"
        "  endforeach()\n")
    endif()
    string(APPEND _text "endif()\n")
    file(WRITE "${_script}" "${_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
  endif()
endfunction()

# A test program whose sources skip a check under the sanitizers must name the cases that check
# (PLAIN_CASES), or the check would run nowhere in CI.
function(_ravaviza_check_plain_cases name sources cases)
  if(cases)
    return()
  endif()
  foreach(_source ${sources})
    get_filename_component(_path "${_source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${_path}")
      continue()
    endif()
    file(STRINGS "${_path}" _asks REGEX "kMemoryFiguresMeaningful|kAddressSanitizer|kThreadSanitizer")
    if(_asks)
      message(FATAL_ERROR "${name}: ${_source} checks something only without sanitizers; name the "
        "cases that do in ravaviza_test(... PLAIN_CASES Suite.Case ...) so the g++ stage runs them")
    endif()
  endforeach()
endfunction()

# ravaviza_fuzz(NAME name SOURCES s... LIBS lib... [DEFINES d...] CORPUS dir LABELS l...)
# With clang this is a libFuzzer target; with any other compiler a driver that replays the corpus,
# so the target always builds and its seed inputs run under ctest.
function(ravaviza_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS;LABELS;DEFINES" ${ARGN})
  if(NOT RAVAVIZA_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_definitions(${F_NAME} PRIVATE ${F_DEFINES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} ravaviza_testsupport)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Undefined behaviour ends the run like a crash, so the fuzzer keeps the input that caused it.
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    # libFuzzer writes new inputs into its first corpus folder: keep that one in the build tree.
    set(_scratch ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
    file(MAKE_DIRECTORY ${_scratch})
    set(_args -runs=20000 -max_total_time=20 ${_scratch} ${F_CORPUS})
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    set(_args ${F_CORPUS})
  endif()
  # What scripts/fuzz.sh found and kept (fuzz/corpus/<target>) is replayed too.
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME})
    list(APPEND _args ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  endif()
  # The target's program and seed corpus, for scripts/fuzz.sh.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${F_NAME}
    CONTENT "$<TARGET_FILE:${F_NAME}>\n${F_CORPUS}\n")
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${_args})
  set_tests_properties(${F_NAME} PROPERTIES LABELS "${F_LABELS};fuzz" TIMEOUT 120
    FIXTURES_REQUIRED machine_folders)
endfunction()

# Install layout: the product's absolute paths (platform/paths) relative to the install prefix,
# which is the filesystem root unless given; `DESTDIR=/tmp/x cmake --install build` lays out a
# tree that RAVAVIZA_ROOT=/tmp/x runs from.
set(RAVAVIZA_INSTALL_TOOLS usr/libexec/ravaviza)
set(RAVAVIZA_INSTALL_UI_APP Applications/Hux/Hux.app)
set(RAVAVIZA_INSTALL_FRAMEWORKS ${RAVAVIZA_INSTALL_UI_APP}/Contents/Frameworks)
set(RAVAVIZA_INSTALL_DAEMON ${RAVAVIZA_INSTALL_UI_APP}/Contents/Resources/Hollin.app/Contents/MacOS)
set(RAVAVIZA_INSTALL_REPORT_SERVICE ${RAVAVIZA_INSTALL_UI_APP}/Contents/Resources/Tamber.app/Contents/MacOS)
set(RAVAVIZA_INSTALL_SYSTEMD usr/lib/systemd/system)

# ravaviza_install_program(target destination [FRAMEWORKS folder...] [COPIED_TO folder...])
# Installs a program; its run path finds the shared libraries relative to itself ($ORIGIN), so the
# installed tree works wherever it lies and never reaches back into the build tree. FRAMEWORKS
# names the folders that hold them when it is not the UI app's (a bundle copied elsewhere as a
# whole carries its own, see ravaviza_install_bundle_frameworks); COPIED_TO names the folders the
# program alone is copied to (a blessed helper), from where the run path reaches them as well.
function(ravaviza_install_program target destination)
  cmake_parse_arguments(P "" "" "FRAMEWORKS;COPIED_TO" ${ARGN})
  if(NOT P_FRAMEWORKS)
    set(P_FRAMEWORKS ${RAVAVIZA_INSTALL_FRAMEWORKS})
  endif()
  set(_runpath)
  foreach(_place ${destination} ${P_COPIED_TO})
    foreach(_frameworks ${P_FRAMEWORKS})
      file(RELATIVE_PATH _rel /${_place} /${_frameworks})
      list(APPEND _runpath "$ORIGIN/${_rel}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _runpath)
  # Every entry serves from every place, so none may climb above the install root from any of
  # them: a root program would look for its libraries in whatever folder lies there.
  foreach(_place ${destination} ${P_COPIED_TO})
    string(REGEX MATCHALL "[^/]+" _levels "${_place}")
    list(LENGTH _levels _depth)
    foreach(_entry ${_runpath})
      string(REGEX MATCHALL "\\.\\./" _ups "${_entry}")
      list(LENGTH _ups _climb)
      if(_climb GREATER _depth)
        message(FATAL_ERROR "${target}: run path ${_entry} climbs above the install root from ${_place}")
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${_runpath}")
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
endfunction()

# Where blesshelper copies the apps' privileged helpers.
set(RAVAVIZA_INSTALL_PRIVILEGED_HELPERS Library/PrivilegedHelperTools)

# ravaviza_install_bundle_frameworks(bundle library...)
# Installs the given shared libraries into <bundle>/Contents/Frameworks as well, for an app bundle
# whose programs must start from a copy of the bundle made outside the UI app.
function(ravaviza_install_bundle_frameworks bundle)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${bundle}/Contents/Frameworks NAMELINK_SKIP)
endfunction()

# The four-part bundle version (project version) in every bundle's Info.plist, the package and the
# tools' --version answers.
set(RAVAVIZA_BUNDLE_VERSION ${PROJECT_VERSION})

# ravaviza_install_bundle_info(bundle NAME name IDENTIFIER id EXECUTABLE program [MAIN_NIB nib])
# Writes <bundle>/Contents/Info.plist with the bundle's name, identifier, program and the project's
# bundle version, and installs it.
function(ravaviza_install_bundle_info bundle)
  cmake_parse_arguments(B "" "NAME;IDENTIFIER;EXECUTABLE;MAIN_NIB" "" ${ARGN})
  set(BUNDLE_NAME ${B_NAME})
  set(BUNDLE_IDENTIFIER ${B_IDENTIFIER})
  set(BUNDLE_EXECUTABLE ${B_EXECUTABLE})
  set(BUNDLE_VERSION ${RAVAVIZA_BUNDLE_VERSION})
  set(BUNDLE_EXTRA "")
  if(B_MAIN_NIB)
    set(BUNDLE_EXTRA "\t<key>NSMainNibFile</key>\n\t<string>${B_MAIN_NIB}</string>\n")
  endif()
  set(_out ${CMAKE_BINARY_DIR}/bundle-info/${B_NAME}/Info.plist)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/bundle/Info.plist.in ${_out} @ONLY)
  install(FILES ${_out} DESTINATION ${bundle}/Contents)
endfunction()

# ravaviza_install_library(target)
# Installs a shared library into the frameworks folder of the app bundle.
function(ravaviza_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${RAVAVIZA_INSTALL_FRAMEWORKS} NAMELINK_SKIP)
endfunction()

# ravaviza_app_module(target)
# A module of the UI app's bundle, opened on first use: only its entry symbol is exported, and it is
# installed into the bundle's frameworks folder. In the build tree it lies beside Calix, in a folder
# every program of the app has on its run path, as the installed bundle's frameworks folder is.
function(ravaviza_app_module target)
  get_target_property(_frameworks_dir Calix BINARY_DIR)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${_frameworks_dir} INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${RAVAVIZA_INSTALL_FRAMEWORKS})
endfunction()

# The header-only test helpers (temporary roots, file and process probes, fakes of outside tools)
# for every test program and the benchmarks.
if(NOT TARGET ravaviza_testsupport)
  add_library(ravaviza_testsupport INTERFACE)
endif()

# Each function and object in its own section, so the linker leaves out of a program what nothing
# in it reaches: the daemon's executable keeps about 0.25 MiB fewer pages resident.
option(RAVAVIZA_GC_SECTIONS "Drop unreached functions and data from programs" OFF)
if(RAVAVIZA_GC_SECTIONS)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>)
endif()

# lld links the hundred-odd programs (most of them tests carrying the static protobuf runtime)
# several times faster than the default linker. g++'s link-time optimisation needs its own
# linker plugin, so that build keeps the default linker.
option(RAVAVIZA_LLD "Link with lld where the compiler can" ON)
if(RAVAVIZA_LLD AND NOT (RAVAVIZA_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" RAVAVIZA_HAVE_LLD)
  if(RAVAVIZA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Link-time optimisation across the project's own code: the daemon's executable keeps about
# 0.4 MiB fewer pages resident. Off in the presets, as every test program's link then takes longer.
option(RAVAVIZA_LTO "Link the programs with link-time optimisation" OFF)
if(RAVAVIZA_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT _ipo_supported OUTPUT _ipo_output LANGUAGES CXX)
  if(NOT _ipo_supported)
    message(FATAL_ERROR "RAVAVIZA_LTO: this compiler can't link with link-time optimisation: ${_ipo_output}")
  endif()
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
endif()
