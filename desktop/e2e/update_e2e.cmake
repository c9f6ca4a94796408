# The update end to end: two programs, version A and version B, built like `zorvane` but with the
# test's own update base (https://localhost:PORT/updates), minisign key and authority compiled in.
# Only the two files that read those options (app/lib.cpp: the version, update/updater.cpp: base, key and
# authority) are compiled again for each, against headers of their own; everything else comes
# from the desktop library as it is, so each program costs two compiles and a link.
set(ZORVANE_UPDATE_E2E_DIR ${CMAKE_CURRENT_BINARY_DIR}/update_e2e)
set(ZORVANE_UPDATE_E2E_PORT 47331)
set(update_e2e_headers "")
foreach(v a b)
  list(APPEND update_e2e_headers ${ZORVANE_UPDATE_E2E_DIR}/${v}/desktop/build_version.hpp
    ${ZORVANE_UPDATE_E2E_DIR}/${v}/desktop/update_options.hpp)
endforeach()
add_custom_command(OUTPUT ${update_e2e_headers}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/update_e2e_setup.sh ${ZORVANE_UPDATE_E2E_DIR} ${ZORVANE_UPDATE_E2E_PORT}
          1.0.0 1.1.0 ${PROJECT_SOURCE_DIR}
  DEPENDS e2e/update_e2e_setup.sh build_version.hpp.in update_options.hpp.in
  COMMENT "Making the update end-to-end test's key, certificates and options")
foreach(v a b)
  add_executable(zorvane_update_e2e_${v} app/main.cpp app/lib.cpp update/updater.cpp
    ${ZORVANE_UPDATE_E2E_DIR}/${v}/desktop/build_version.hpp ${ZORVANE_UPDATE_E2E_DIR}/${v}/desktop/update_options.hpp)
  target_include_directories(zorvane_update_e2e_${v} BEFORE PRIVATE ${ZORVANE_UPDATE_E2E_DIR}/${v})
  target_link_libraries(zorvane_update_e2e_${v} PRIVATE zorvane_desktop zorvane_platform_x11 PkgConfig::GTK3
    PkgConfig::WEBKIT PkgConfig::NOTIFY PkgConfig::PNG PkgConfig::X11 PkgConfig::ATSPI ICU::uc PkgConfig::MINIZIP
    PkgConfig::SODIUM Boost::url)
  zorvane_private_shared_ptr(zorvane_update_e2e_${v})
  zorvane_warnings(zorvane_update_e2e_${v})
endforeach()
add_test(NAME desktop_update_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/update_e2e.sh $<TARGET_FILE:zorvane_update_e2e_a>
          $<TARGET_FILE:zorvane_update_e2e_b> $<TARGET_FILE:zorvane_test_tray_host> ${ZORVANE_UPDATE_E2E_DIR}
          ${ZORVANE_UPDATE_E2E_PORT})
set_tests_properties(desktop_update_e2e PROPERTIES TIMEOUT 300 LABELS slow)
