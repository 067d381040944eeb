# Start-up tests of the real program (startup.test.mjs), and the probe program they start with a
# changed configuration.
add_executable(kvx_startup_probe ${CMAKE_CURRENT_LIST_DIR}/startup_probe/startup_probe.cpp)
target_link_libraries(kvx_startup_probe PRIVATE kvx_service_app kvx_page_files kvx_shell)

foreach(name startup isolation first_paint restart single_instance)
  add_test(NAME e2e_${name}
           COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/${name}.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(e2e_${name} PROPERTIES
    LABELS e2e RUN_SERIAL TRUE TIMEOUT 180
    ENVIRONMENT "${KVX_E2E_ENVIRONMENT};KVX_STARTUP_PROBE=$<TARGET_FILE:kvx_startup_probe>;KVX_PAINT_WATCH=$<TARGET_FILE:kvx_paint_watch>")
endforeach()
