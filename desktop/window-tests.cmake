# Tests of the real desktop program under a virtual X server. Each script makes its own
# temporary HOME and XDG folders. They need Xvfb (xvfb-run), WebKitWebDriver, a session bus
# launcher (dbus-run-session) and the system Python with GObject introspection; missing tools
# leave the tests out with a note rather than failing the build.
#
# Running as root in a container where bubblewrap cannot make namespaces, set
# WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 in the environment of ctest.

find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
find_program(WEBKIT_WEBDRIVER WebKitWebDriver)
# The system interpreter: it is the one that has the GObject bindings (python3-gi).
find_program(SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)

set(window_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/window)
set(xvfb ${XVFB_RUN} -a -s "-screen 0 1600x1000x24")

if(SYSTEM_PYTHON3)
  add_test(NAME desktop.startup_without_display
           COMMAND ${SYSTEM_PYTHON3} ${window_tests}/startup_test.py $<TARGET_FILE:vellumark-desktop>)
endif()

if(SYSTEM_PYTHON3 AND XVFB_RUN AND WEBKIT_WEBDRIVER)
  add_test(NAME desktop.window_webdriver
           COMMAND ${xvfb} ${SYSTEM_PYTHON3} ${window_tests}/webdriver_test.py
                   $<TARGET_FILE:vellumark-desktop> ${CMAKE_CURRENT_BINARY_DIR}/window-test)
  set_tests_properties(desktop.window_webdriver PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
else()
  message(STATUS "desktop.window_webdriver left out: needs xvfb-run, WebKitWebDriver, python3")
endif()

if(SYSTEM_PYTHON3 AND XVFB_RUN AND DBUS_RUN_SESSION)
  execute_process(COMMAND ${SYSTEM_PYTHON3} -c "import gi; gi.require_version('Gio', '2.0')"
                  RESULT_VARIABLE no_gi OUTPUT_QUIET ERROR_QUIET)
  if(no_gi EQUAL 0)
    add_test(NAME desktop.tray_menu
             COMMAND ${DBUS_RUN_SESSION} -- ${xvfb} ${SYSTEM_PYTHON3} ${window_tests}/tray_test.py
                     $<TARGET_FILE:vellumark-desktop> ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png)
    set_tests_properties(desktop.tray_menu PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
  else()
    message(STATUS "desktop.tray_menu left out: python3-gi is missing")
  endif()
else()
  message(STATUS "desktop.tray_menu left out: needs dbus-run-session, xvfb-run, python3")
endif()

add_test(NAME desktop.install
         COMMAND ${window_tests}/install_test.sh ${PROJECT_BINARY_DIR}
                 ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png)
