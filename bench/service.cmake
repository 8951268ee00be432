# Service transport throughput (plain program; prints requests per second).
#   build/bin/service_bench                         # against a server inside the program
#   build/bin/service_bench http://127.0.0.1:18080  # against a running development service
pkg_check_modules(SERVICE_BENCH_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
if(TARGET PkgConfig::SERVICE_BENCH_HTTPLIB)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
  target_compile_options(service_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(service_bench PRIVATE norvela_service PkgConfig::SERVICE_BENCH_HTTPLIB Threads::Threads)
endif()
