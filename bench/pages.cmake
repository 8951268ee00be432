# The line page and the program page with big lists (run by hand; offscreen, no service).
if(NORVELA_WITH_GUI)
  add_executable(pages_bench ${CMAKE_CURRENT_LIST_DIR}/pages_bench.cpp)
  target_compile_options(pages_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(pages_bench PRIVATE norvela_ui)
  add_dependencies(pages_bench norvela_resources)
endif()
# Making the main window from its layout, first and again (offscreen, no service).
if(NORVELA_WITH_GUI)
  add_executable(layout_bench ${CMAKE_CURRENT_LIST_DIR}/layout_bench.cpp)
  target_compile_options(layout_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(layout_bench PRIVATE norvela_ui)
  add_dependencies(layout_bench norvela_resources)
endif()
