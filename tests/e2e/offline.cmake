# The launcher with a content server that never answers (offline.test.mjs), and the program that
# holds such a port.
add_executable(kvx_unanswered_server ${CMAKE_CURRENT_LIST_DIR}/unanswered_server/unanswered_server.cpp)
target_link_libraries(kvx_unanswered_server PRIVATE kvx_test_support)

add_test(NAME e2e_offline
         COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/offline.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(e2e_offline PROPERTIES
  LABELS e2e RUN_SERIAL TRUE TIMEOUT 180
  ENVIRONMENT "${KVX_E2E_ENVIRONMENT};KVX_UNANSWERED_SERVER=$<TARGET_FILE:kvx_unanswered_server>")
