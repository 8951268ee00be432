# Sign-in, account and pay pages, notices and the feedback dialog: their sources and their
# tests against the development service.
target_sources(norvela_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/notice_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pay_process_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../dialogs/suggest_dlg.cpp)
if(WIN32)
  target_sources(norvela_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pay_helper_user_win32.cpp)
  target_sources(norvela_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pay_window_owner_win32.cpp)
else()
  target_sources(norvela_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pay_helper_user_posix.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/pay_window_owner_xcb.cpp)
  # The owner of the window the pay helper names, asked of the X server.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NORVELA_XCB_RES REQUIRED IMPORTED_TARGET xcb xcb-res)
  target_link_libraries(norvela_ui PRIVATE PkgConfig::NORVELA_XCB_RES)
endif()
target_link_libraries(norvela_ui PUBLIC norvela_service)
# The pay page's web view is the program norvela-payview (ui/payview/), started by the
# window when the page is shown; the window and the client link no web engine.

if(TARGET norvela-devservice)
  norvela_test(ui_feature_tests NO_MAIN
    TIMEOUT 180
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/signin_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/signin_screenshots_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/account_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/notices_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/lines_programs_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/line_nat_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/threads_exit_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/hostile_peers_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../dialogs/suggest_dlg_test.cpp
    LIBS norvela_ui norvela_ui_testsupport norvela_ui_test_main Qt6::Test)
  # A stand-in for norvela-payview with a plain window (no web engine), for the desktop
  # tests below.
  add_executable(pay_stub_helper ${CMAKE_CURRENT_LIST_DIR}/pay_stub_helper.cpp)
  target_compile_options(pay_stub_helper PRIVATE ${NORVELA_WARNINGS})
  target_link_libraries(pay_stub_helper PRIVATE norvela_pay_protocol Qt6::Widgets)
  target_compile_definitions(ui_feature_tests PRIVATE NORVELA_PAY_STUB_PROGRAM="$<TARGET_FILE:pay_stub_helper>")
  add_dependencies(ui_feature_tests pay_stub_helper)
  add_dependencies(ui_feature_tests norvela_resources norvela-devservice)
  if(TARGET norvela-payview)
    add_dependencies(ui_feature_tests norvela-payview)
  endif()
  # The pay page's window held by the client on a real display: client and helper under a
  # private Xvfb (the test skips itself where the helper is not built).
  find_program(NORVELA_XVFB_RUN xvfb-run)
  find_program(NORVELA_XWININFO xwininfo)
  if(NORVELA_XVFB_RUN AND NORVELA_XWININFO AND NOT NORVELA_TSAN)
    add_test(NAME PayWindowPlacementOnXvfb
      COMMAND ${NORVELA_XVFB_RUN} -a -s "-screen 0 1280x800x24"
              env QT_QPA_PLATFORM=xcb $<TARGET_FILE:ui_feature_tests>
              --gtest_filter=AccountTest.PayWindow*)
    set_tests_properties(PayWindowPlacementOnXvfb PROPERTIES TIMEOUT 180)
  endif()
  # The pay page on a Wayland desktop (a headless weston): with XWayland the client and the
  # helper run on X11 and the helper's window is held; without it the page goes to the
  # browser. Skipped (77) where weston cannot start.
  if(NOT NORVELA_TSAN)
    add_test(NAME PayPageOnWayland
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/pay_wayland_test.sh $<TARGET_FILE:ui_feature_tests>)
    set_tests_properties(PayPageOnWayland PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  endif()
endif()
