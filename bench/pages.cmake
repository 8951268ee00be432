# The line page and the program page with big lists (pages_bench), and making the main
# window from its layout, first and again (layout_bench). Run by hand; offscreen, no service.
if(NORVELA_WITH_GUI)
  foreach(bench pages_bench layout_bench)
    add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp)
    target_compile_options(${bench} PRIVATE ${NORVELA_WARNINGS})
    target_link_libraries(${bench} PRIVATE norvela_ui)
    add_dependencies(${bench} norvela_resources)
  endforeach()
endif()
