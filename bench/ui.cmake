# Start-up phases, whole-tree memory and idle CPU of the signed-in client (ui_bench), and
# the soak over an hour with routed programs coming and going (soak_bench). Run by hand;
# they need the client, the engine and the development service built.
if(NORVELA_WITH_GUI)
  add_library(norvela_bench_client STATIC ${CMAKE_CURRENT_LIST_DIR}/client_run.cpp)
  target_compile_options(norvela_bench_client PRIVATE ${NORVELA_WARNINGS})
  target_include_directories(norvela_bench_client PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(norvela_bench_client PUBLIC norvela_common Qt6::Core)

  add_executable(ui_bench ${CMAKE_CURRENT_LIST_DIR}/ui_bench.cpp)
  target_compile_options(ui_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(ui_bench PRIVATE norvela_bench_client)
  add_dependencies(ui_bench norvela norvela-devservice Kestrune)
endif()
if(NORVELA_WITH_GUI)
  add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
  target_compile_options(soak_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(soak_bench PRIVATE norvela_bench_client)
  add_dependencies(soak_bench norvela norvela-devservice Kestrune)
endif()
