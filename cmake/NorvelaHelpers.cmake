# Small helpers shared by every folder's CMakeLists.

# norvela_library(name SOURCES ... LIBS ...): a static library with the project's warnings.
function(norvela_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVELA_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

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
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
