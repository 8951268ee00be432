# Small helpers shared by every folder's CMakeLists.

# norvela_library(name SOURCES ... LIBS ...): a static library with the project's warnings.
function(norvela_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVELA_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# Test programs the ThreadSanitizer run covers: the client's non-UI libraries. Not among
# them: the window's feature tests (Qt Gui's own painting threads, which the sanitizer
# cannot see synchronise, report on every window) and the development service's own
# tests (Debian's cpp-httplib thread pool, not built for the sanitizer, reports the same
# way). Their tests carry the ctest label "tsan"; the target tsan_tests builds just them.
set(NORVELA_TSAN_TESTS common_tests platform_tests app_tests service_signing_tests service_transport_tests
    service_system_info_tests service_worker_tests service_endpoint_tests engine_tests
    devservice_client_tests)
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
  if(name IN_LIST NORVELA_TSAN_TESTS)
    set(extra LABELS tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${extra})
endfunction()
