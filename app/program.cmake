# The client program: the entry point (main.cpp) on top of every library, read by the
# top-level CMakeLists.txt after the UI and the updater, the folders it links. The app/
# library below it (CMakeLists.txt here) links no Widgets.
add_executable(norvela ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_options(norvela PRIVATE ${NORVELA_WARNINGS})
target_link_libraries(norvela PRIVATE norvela_app norvela_ui Qt6::Widgets CURL::libcurl)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Every library named but not used (the updater's libarchive, say) would be loaded,
  # with its own dependencies, at each start.
  target_link_options(norvela PRIVATE LINKER:--as-needed)
endif()
add_dependencies(norvela norvela_resources)
# The client cannot show its pay page without its helper program (ui/payview/).
if(TARGET norvela-payview)
  add_dependencies(norvela norvela-payview)
endif()

# Starts the real program (offscreen, private runtime folder) to check the single
# instance and the exit sequence from outside.
norvela_test(norvela_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/norvela_process_test.cpp
  LIBS norvela_platform Qt6::Core)
target_compile_definitions(norvela_process_tests PRIVATE NORVELA_CLIENT_PROGRAM="$<TARGET_FILE:norvela>")
add_dependencies(norvela_process_tests norvela)
