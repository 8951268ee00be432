# Stand-in engine: how long a process query takes to answer (the client waits 1000 ms).
#   build/bin/proxyengine_bench
if(TARGET benchmark::benchmark AND TARGET norvela_proxyengine)
  add_executable(proxyengine_bench ${CMAKE_CURRENT_LIST_DIR}/proxyengine_bench.cpp)
  target_compile_options(proxyengine_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(proxyengine_bench PRIVATE norvela_proxyengine benchmark::benchmark Threads::Threads)
endif()
