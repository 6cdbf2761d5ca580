# vellumark-desktop: the window program on GTK 3 + WebKitGTK 4.1 + ayatana-appindicator3. Built
# only where those are found; nothing else in the tree depends on them.

pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
# Script message handlers with reply arrived in WebKitGTK 2.40.
pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1>=2.40)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
if(NOT (GTK3_FOUND AND WEBKITGTK_FOUND AND APPINDICATOR_FOUND))
  message(STATUS "vellumark-desktop not built: GTK 3, WebKitGTK 4.1 (>= 2.40) or "
                 "ayatana-appindicator3 not found")
  return()
endif()

set(icon ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png)
set(icon_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/icon_png.cpp)
add_custom_command(
  OUTPUT ${icon_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DINPUT=${icon} -DOUTPUT=${icon_cpp} -DSYMBOL=vellumark_icon_png
          -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${icon} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding icons/icon.png")

file(GLOB VELLUMARK_SHELL_GTK_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(vellumark_shell_gtk STATIC ${VELLUMARK_SHELL_GTK_SOURCES})
target_link_libraries(vellumark_shell_gtk PUBLIC vellumark_shell
                      PRIVATE vellumark_core vellumark_warnings PkgConfig::GTK3
                      PkgConfig::WEBKITGTK PkgConfig::APPINDICATOR)

add_executable(vellumark-desktop src/main.cpp ${icon_cpp})
target_link_libraries(vellumark-desktop PRIVATE vellumark_app vellumark_shell_gtk
                      vellumark_warnings)

include(GNUInstallDirs)
install(TARGETS vellumark-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME vellumark.png)
install(FILES vellumark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        RENAME app.vellumark.Vellumark.desktop)

if(VELLUMARK_TESTS)
  include(window-tests.cmake)
endif()
