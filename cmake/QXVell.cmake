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
  target_include_directories(qxvell_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qxvell_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(QXVELL_DEV)
    target_compile_definitions(qxvell_${name} PUBLIC QXVELL_DEV=1)
  endif()
endfunction()

# One test program per *Test.cpp file in the calling folder; every test case becomes a ctest
# with a timeout. A file named *SlowTest.cpp gets the label "slow" and a longer timeout.
function(qxvell_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  set(lsan "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe test_${folder}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} qxvell_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    if(base MATCHES "SlowTest$")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 600 LABELS "slow\\;${folder}" ENVIRONMENT "${lsan}")
    else()
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120 LABELS "${folder}" ENVIRONMENT "${lsan}")
    endif()
  endforeach()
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
