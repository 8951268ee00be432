# Small helpers shared by every folder's CMakeLists.

# norvela_library(name SOURCES ... LIBS ...): a static library with the project's warnings.
function(norvela_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVELA_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# Test programs the ThreadSanitizer run covers: the client's non-UI libraries, the
# development service (its own tests and the client's calls into it) and the window's
# feature tests. Their tests carry the ctest label "tsan"; the target tsan_tests builds
# just them.
set(NORVELA_TSAN_TESTS common_tests platform_tests app_tests service_signing_tests service_transport_tests
    service_system_info_tests service_worker_tests service_endpoint_tests engine_tests
    devservice_client_tests devservice_tests ui_feature_tests)
# Tests of a program left out of that build's list (a gtest filter). The development
# service's concurrent-clients test reports inside Debian's compiled cpp-httplib (its
# server threads, not built for the sanitizer), which tsan.supp does not name: it keeps to
# Qt's own libraries.
set(NORVELA_TSAN_FILTER_devservice_tests "-DevServiceTest.ConcurrentClients")
# The window's feature tests without the pay page and the screenshots. The pay page's
# tests start its helper program (norvela-payview, Qt WebEngine's Chromium, not built for
# the sanitizer) or a stand-in for it through QProcess, whose child runs in the test's own
# memory until it execs and there corrupts the sanitizer's record of the process. The
# screenshots show the pay page too, and only make pictures (when NORVELA_SHOTS_DIR asks).
set(NORVELA_TSAN_FILTER_ui_feature_tests
    "-AccountTest.Pay*:PayHelperProgram.*:Screenshots.*:ConnectionScreenshots.*")
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# norvela_test(name SOURCES ... LIBS ...): a GoogleTest program registered with ctest.
# NO_MAIN: the test brings its own main (a QApplication, say).
# Tests run with the offscreen Qt platform so they never need a display.
function(norvela_test name)
  cmake_parse_arguments(A "NO_MAIN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest Threads::Threads)
  if(NOT A_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(extra "")
  set(filter "")
  if(name IN_LIST NORVELA_TSAN_TESTS)
    set(extra LABELS tsan)
    add_dependencies(tsan_tests ${name})
    if(NORVELA_TSAN AND DEFINED NORVELA_TSAN_FILTER_${name})
      set(filter TEST_FILTER "${NORVELA_TSAN_FILTER_${name}}")
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    ${filter}
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${extra})
endfunction()
