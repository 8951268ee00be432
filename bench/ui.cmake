# Start-up time and idle cost of the client (run by hand; needs the client and the
# development service built).
if(NORVELA_WITH_GUI)
  add_executable(ui_bench ${CMAKE_CURRENT_LIST_DIR}/ui_bench.cpp)
  target_compile_options(ui_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(ui_bench PRIVATE Qt6::Core)
  add_dependencies(ui_bench norvela norvela-devservice)
endif()
