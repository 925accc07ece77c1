# A pkg-config file beside the CMake package, for builds that do not use
# CMake. It is written at install time, so that its paths are those of the
# prefix actually installed to (cmake --install --prefix); DESTDIR stays out
# of it, as a staged install for a distribution package needs.
configure_file(${CMAKE_CURRENT_LIST_DIR}/write-pkgconfig.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/write-pkgconfig.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/write-pkgconfig.cmake)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morvport.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
