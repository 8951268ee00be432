# The installed program folder and the packages made from it.
#
#   cmake --install build --prefix ~/.local/share/norvela     # a program folder, as the client expects it
#   cd build && cpack -G TGZ                                   # per-user archive with install-user.sh
#   cd build && cpack -G DEB                                   # system-wide package under /opt/norvela
#
# The program folder: norvela, the pay page's helper program norvela-payview beside it (the
# client starts it from its own folder; not built without Qt WebEngine), norvela-update,
# func/Kestrune, the resource folder "tovasker", the updater's "update-res", norvela.version
# (what the updater compares against) and the icon.
set(NORVELA_VERSION_FILE ${CMAKE_BINARY_DIR}/norvela.version)
file(CONFIGURE OUTPUT ${NORVELA_VERSION_FILE} CONTENT "${PROJECT_VERSION}\n")

install(TARGETS Kestrune RUNTIME DESTINATION func COMPONENT program)
if(NORVELA_WITH_GUI)
  install(TARGETS norvela norvela-update RUNTIME DESTINATION . COMPONENT program)
  if(TARGET norvela-payview)
    install(TARGETS norvela-payview RUNTIME DESTINATION . COMPONENT program)
  endif()
  install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/tovasker ${CMAKE_BINARY_DIR}/bin/update-res DESTINATION . COMPONENT program)
endif()
install(FILES ${NORVELA_VERSION_FILE} DESTINATION . COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/resources/bundle/img/app.png DESTINATION . RENAME norvela.png COMPONENT program)
# The engine's rights mechanism, when the engine brings one: the .deb's maintainer scripts
# call these from the installed tree.
foreach(script grant-rights.sh revoke-rights.sh)
  if(EXISTS ${PROJECT_SOURCE_DIR}/proxyengine/packaging/${script})
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/proxyengine/packaging/${script} DESTINATION packaging COMPONENT program)
  endif()
endforeach()

# Per-user archive only: copies the folder to ~/.local/share/norvela and adds the menu entry.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/install-user.sh DESTINATION . COMPONENT peruser EXCLUDE_FROM_ALL)
# System-wide package only: the menu entry and icon where the desktop looks for them, and
# the mark that makes the updater hand new versions to the package installer.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/norvela.package CONTENT "deb\n")
install(FILES ${CMAKE_BINARY_DIR}/norvela.package DESTINATION . COMPONENT desktop EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/norvela.desktop DESTINATION /usr/share/applications COMPONENT desktop
        EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/resources/bundle/img/app.png DESTINATION /usr/share/icons/hicolor/128x128/apps
        RENAME norvela.png COMPONENT desktop EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME norvela)
set(CPACK_PACKAGE_VENDOR "Norvela")
set(CPACK_PACKAGE_CONTACT "Norvela developers <dev@norvela.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Norvela game proxy client with its updater")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so the library scan cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/postinst ${CMAKE_CURRENT_LIST_DIR}/deb/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_NORVELA_BUILD_DIR ${CMAKE_BINARY_DIR})
# What the packaged updater trusts; cpack refuses a build without a key of its own.
set(CPACK_NORVELA_UPDATE_KEY "${NORVELA_TRUSTED_UPDATE_KEY}")
set(CPACK_NORVELA_DEV_UPDATE_KEY "${NORVELA_DEV_UPDATE_PUBLIC_KEY}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_per_generator.cmake)
include(CPack)

# The packages as users install them: cpack's .deb and archive, installed without touching
# the machine's folders and run as an ordinary user (needs root; skips without it).
if(NORVELA_WITH_GUI AND TARGET norvela-devservice AND NOT NORVELA_SANITIZE AND NOT NORVELA_TSAN)
  norvela_test(install_tests
    TIMEOUT 900
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp
    LIBS norvela_common PkgConfig::JSONCPP)
  target_compile_definitions(install_tests PRIVATE
    NORVELA_BUILD_DIR="${CMAKE_BINARY_DIR}" NORVELA_DEVSERVICE_PROGRAM="$<TARGET_FILE:norvela-devservice>"
    NORVELA_TRUSTED_UPDATE_KEY="${NORVELA_TRUSTED_UPDATE_KEY}" NORVELA_DEV_UPDATE_KEY="${NORVELA_DEV_UPDATE_PUBLIC_KEY}")
  # Everything cpack packs must be built first.
  add_dependencies(install_tests norvela norvela-update Kestrune norvela_resources norvela_update_resources
    norvela-devservice)
  if(TARGET norvela-payview)
    add_dependencies(install_tests norvela-payview)
  endif()
endif()
