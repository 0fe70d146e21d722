# Precompiled headers. The standard library makes up nine tenths of what a translation unit here
# parses, so every library and test program precompiles the widely used standard headers once;
# a folder with heavy headers of its own adds them: qxvell_precompile(target <gtk/gtk.h>).
# They are on by default in the clang builds (the test build) without a compiler launcher: a
# compiler cache cannot reuse them, and that build also keeps every file's own includes honest.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(qxvell_pch_default ON)
else()
  set(qxvell_pch_default OFF)
endif()
option(QXVELL_PCH "Precompile the standard, gtest and gmock headers" ${qxvell_pch_default})
set(QXVELL_STD_PCH algorithm array atomic chrono condition_variable cstdint cstring deque filesystem functional
  map memory mutex optional set string string_view thread unordered_map utility vector)

# The standard set alone (every library, the services, the fuzz targets) and the standard set
# with gtest and gmock (every test program) are each precompiled once for the whole build, by a
# target of its own that has only the definitions every target has: a clean build on two cores
# otherwise spent minutes parsing the same headers into some fifty identical files. Other sets
# (the shell's toolkit headers) stay with their target, whose include paths they need.
function(qxvell_precompile target)
  if(NOT QXVELL_PCH)
    return()
  endif()
  set(headers "")
  foreach(h ${QXVELL_STD_PCH} ${ARGN})
    string(REGEX REPLACE "^<(.*)>$" "\\1" h "${h}")
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${h}$<ANGLE-R>>")
  endforeach()
  set(owner "")
  if("${ARGN}" STREQUAL "")
    set(owner qxvell_pch_std)
  elseif("${ARGN}" STREQUAL "<gtest/gtest.h>;<gmock/gmock.h>")
    set(owner qxvell_pch_gtest)
  endif()
  if(NOT owner)
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/${owner}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// Owns a precompiled header that other targets reuse; compiles to nothing.\n")
    endif()
    add_library(${owner} OBJECT ${source})
    if(QXVELL_DEV)
      target_compile_definitions(${owner} PRIVATE QXVELL_DEV=1)
    endif()
    if(owner STREQUAL "qxvell_pch_gtest")
      target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
    target_compile_options(${owner} PRIVATE -pthread)
  endif()
  # Language options must match the owner's: the toolkit's flags bring -pthread to some targets.
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# A build that compiles everything once (make test) joins a target's source files into batches
# of this many: a batch parses the headers and emits the inline code that the standard library,
# gtest, gmock and our own headers instantiate once instead of once per file, which halves the
# compile time on a small machine. 0, the default, keeps one file per unit: the quicker rebuild
# while working on one file.
set(QXVELL_UNITY_TESTS 0 CACHE STRING "Test files compiled together per batch (0: each alone)")
# Files with a file-local helper named like another file's of the same target compile alone.
set(QXVELL_UNITY_ALONE AgentClipTest AgentDispatchTest AgentPumpTest AgentSessionTest AgentStreamTest
  ClipSyncTest DgramRxTest DiagScrubberTest DrawReceiveTest DrawRoundTripTest FeedbackCaptureSlowTest
  FeedbackRecordingSlowTest HeadlessHostPlatformTest LanDirectSlowTest LinkTest LinuxHostPlatformTest
  LoginServiceTest OwnWindowMaskSlowTest OwnWindowPagesSlowTest OwnWindowSectionsSlowTest PadsTest
  PointerCaptureSlowTest QXVellProgramTest QXVellWindowSlowTest QuickLaunchTest RemoteUpdateTest
  RouterToolsTest RudpPlanTest RudpPunchTest ScreenWindowProgramSlowTest ScreenWindowsSlowTest
  ScreenshotSlowTest SelfHostedProgramSlowTest SystemReportTest ToolsFsTest ToolsServiceTest
  ToolsTermViewTest UpdaterProgramSlowTest VellMaskTest ViewControlTest ViewerSpanWindowSlowTest ViewerToolsWindowSlowTest
  X11ClipboardSlowTest X11VirtualDisplaySlowTest XdgCatalogTest
  AccountStore Feedback LanConnect LanDial LanHandshake Pty ToolsTerm TunnelOpen ViewSessionRun ViewerControl
  ToolsTermView Transfers Viewer X11Cursor)

function(qxvell_unity target)
  if(NOT QXVELL_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QXVELL_UNITY_TESTS})
  foreach(src ${ARGN})
    get_filename_component(base ${src} NAME_WE)
    if(base IN_LIST QXVELL_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# One static library per subsystem folder: qxvell_<name>, built from every .cpp in the folder.
# PUBLIC dependencies are what the library's headers expose; PRIVATE ones stay inside.
function(qxvell_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder whose first sources are still to come still yields a library to link against.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/qxvell_${name}_empty.cpp)
    file(WRITE ${placeholder} "namespace qxvell { void qxvell_${name}_empty() {} }\n")
    set(sources ${placeholder})
  endif()
  add_library(qxvell_${name} STATIC ${sources})
  qxvell_unity(qxvell_${name} ${sources})
  target_include_directories(qxvell_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qxvell_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  qxvell_precompile(qxvell_${name})
  if(QXVELL_DEV)
    target_compile_definitions(qxvell_${name} PUBLIC QXVELL_DEV=1)
  endif()
endfunction()

# The tests of a folder link into one program, test_<folder>, so that linking (the slow step of a
# sanitizer build on a small machine) happens once per folder rather than once per file; the
# *SlowTest.cpp files form a second program, test_<folder>_slow, with the label "slow" and a
# longer timeout. Every test case becomes a ctest named Suite.Name with a timeout and the
# folder's label. A folder's CMakeLists adds what single tests need to these two targets.
function(qxvell_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  set(fast "")
  set(slow "")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    if(base MATCHES "SlowTest$")
      list(APPEND slow ${src})
    else()
      list(APPEND fast ${src})
    endif()
  endforeach()
  set(lsan "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  foreach(kind fast slow)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "slow")
      set(exe test_${folder}_slow)
      set(timeout 600)
    else()
      set(exe test_${folder})
      # A hang guard, not a budget: a case that takes 80 s on a machine whose every core is
      # busy with other builds (a 32 MiB clipboard image under the sanitizers) must still pass.
      set(timeout 300)
    endif()
    add_executable(${exe} ${${kind}})
    qxvell_unity(${exe} ${${kind}})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} qxvell_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    # gtest and gmock are, after the standard library, the heaviest headers of every test file.
    qxvell_precompile(${exe} <gtest/gtest.h> <gmock/gmock.h>)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout} LABELS "${folder}" ENVIRONMENT "${lsan}")
    if(kind STREQUAL "slow")
      # A list cannot pass through the discovery's PROPERTIES (it arrives split into words), so
      # the second label is set by a file ctest reads after the discovered tests.
      set(labels ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
      file(WRITE ${labels} "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"slow;${folder}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
    endif()
  endforeach()
endfunction()

# The tests of program `exe` whose names match `pattern` take the ctest resource lock `lock`, so
# that no two of them run at once (NAT labs: a lab's punches run on real-time timers and spray
# hundreds of sockets, and two labs at once starve each other). Like the labels above, through
# a file ctest reads after the discovered tests.
function(qxvell_lock_tests exe pattern lock)
  if(NOT TARGET ${exe})
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_lock_${lock}.cmake)
  file(WRITE ${file} "set(locked \${${exe}_TESTS})\nlist(FILTER locked INCLUDE REGEX \"${pattern}\")\n"
                     "if(locked)\n  set_tests_properties(\${locked} PROPERTIES RESOURCE_LOCK ${lock})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# One benchmark program per .cpp file in the calling folder.
function(qxvell_benches)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Bench.cpp)
  foreach(src ${benches})
    get_filename_component(base ${src} NAME_WE)
    add_executable(bench_${base} ${src})
    target_link_libraries(bench_${base} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  endforeach()
endfunction()
