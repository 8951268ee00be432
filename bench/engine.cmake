# Engine link: merging a 1,000-process report, loading a 5,000-line list, handing lines over.
#   build/bin/engine_bench
if(TARGET benchmark::benchmark AND TARGET norvela_engine)
  add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp)
  target_compile_options(engine_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(engine_bench PRIVATE norvela_engine benchmark::benchmark Threads::Threads)
endif()
