# Read by cpack for each generator: the archive installs per user, the .deb system-wide.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/norvela")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_NORVELA_BUILD_DIR};Norvela;program;/;${CPACK_NORVELA_BUILD_DIR};Norvela;desktop;/")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_NORVELA_BUILD_DIR};Norvela;program;/;${CPACK_NORVELA_BUILD_DIR};Norvela;peruser;/")
endif()
