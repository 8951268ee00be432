# The NAT measurement of one line: time and traffic (nat_bench).
if(NOT WIN32)
  add_executable(nat_bench ${CMAKE_CURRENT_LIST_DIR}/nat_bench.cpp)
  target_compile_options(nat_bench PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(nat_bench PRIVATE norvela_nattype)
endif()
