# Read by cpack for each generator: the archive installs per user, the .deb system-wide.

# A package hands its updater to users: it must trust the maker's own key. The development
# key's private half is in the repository, so a package trusting it installs whatever anyone
# signs; only a try-out or a test asks for that, by name.
if(NOT CPACK_NORVELA_UPDATE_KEY)
  message(FATAL_ERROR "This build trusts no update key: configure it with -DNORVELA_UPDATE_PUBLIC_KEY=<the public key "
                      "of your update signing key, 64 hex digits> before making packages")
endif()
if(CPACK_NORVELA_UPDATE_KEY STREQUAL CPACK_NORVELA_DEV_UPDATE_KEY AND NOT "$ENV{NORVELA_PACKAGE_WITH_DEV_KEY}" STREQUAL "1")
  message(FATAL_ERROR "This build trusts the development update key (NORVELA_DEV_UPDATE_KEY), which anyone can sign "
                      "for: configure with -DNORVELA_UPDATE_PUBLIC_KEY=<your key> to make packages, or set "
                      "NORVELA_PACKAGE_WITH_DEV_KEY=1 for a package that is only tried out on this machine")
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/norvela")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_NORVELA_BUILD_DIR};Norvela;program;/;${CPACK_NORVELA_BUILD_DIR};Norvela;desktop;/")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_NORVELA_BUILD_DIR};Norvela;program;/;${CPACK_NORVELA_BUILD_DIR};Norvela;peruser;/")
endif()
