# Sign-in, account and pay pages, notices and the feedback dialog: their sources, the
# pay page's view library, and their tests against the development service.
target_sources(norvela_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/notice_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pay_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pay_view_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../dialogs/suggest_dlg.cpp)
if(WIN32)
  target_sources(norvela_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_sandbox_win32.cpp)
else()
  target_sources(norvela_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/web_sandbox_posix.cpp)
endif()
target_link_libraries(norvela_ui PUBLIC norvela_service)

# The pay page's web view: a library beside the program that the window loads the first
# time the page is shown, so the web engine is mapped only then (the program itself links
# no web engine). Built with the program, which cannot show the page without it.
add_library(norvela_payview SHARED
  ${CMAKE_CURRENT_LIST_DIR}/pay_web_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pay_view.cpp)
target_compile_options(norvela_payview PRIVATE ${NORVELA_WARNINGS})
target_include_directories(norvela_payview PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(norvela_payview PRIVATE Qt6::Widgets Qt6::WebChannel Qt6::WebEngineWidgets)
set_target_properties(norvela_payview PROPERTIES AUTOMOC ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(WIN32)
  set_target_properties(norvela_payview PROPERTIES PREFIX "")  # norvela_payview.dll, the name the window asks for
endif()
if(TARGET norvela)
  add_dependencies(norvela norvela_payview)
endif()

if(TARGET norvela-devservice)
  norvela_test(ui_feature_tests NO_MAIN
    TIMEOUT 180
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/feature_test_main.cpp
      ${CMAKE_CURRENT_LIST_DIR}/feature_test_support.cpp
      ${CMAKE_CURRENT_LIST_DIR}/signin_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/signin_screenshots_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/notices_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/feature_test_engine.cpp
      ${CMAKE_CURRENT_LIST_DIR}/lines_programs_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/threads_exit_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/feature_test_engine_link.cpp
      ${CMAKE_CURRENT_LIST_DIR}/hostile_peers_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../dialogs/suggest_dlg_test.cpp
    LIBS norvela_ui Qt6::Test)
  target_compile_definitions(ui_feature_tests PRIVATE
    NORVELA_DEVSERVICE_PROGRAM="$<TARGET_FILE:norvela-devservice>")
  add_dependencies(ui_feature_tests norvela_resources norvela-devservice norvela_payview)
endif()
