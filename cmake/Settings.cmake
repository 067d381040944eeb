# Values left to the build: one place, written into a generated header.
set(KVX_CONTENT_BASE "https://cdn.tesmavorin.example" CACHE STRING "Built-in content server base")
set(KVX_SITE "https://tesmavorin.example" CACHE STRING "The project's web site (news, privacy, frame-src)")
set(KVX_COMMUNITY_URL "https://discord.gg/tesmavorin" CACHE STRING "Community invitation address")
set(KVX_RELEASE_KEY "" CACHE STRING "Release public key: base64 of a 32-byte Ed25519 key")
set(KVX_UPDATER_PUBKEY "" CACHE STRING "Minisign public key of launcher updates")
set(KVX_VERSION "" CACHE STRING "The launcher's own version, when not the project's (a newer build for update tests)")
if(NOT KVX_VERSION)
  set(KVX_VERSION "${PROJECT_VERSION}")
endif()

# The application identifier is the site's host labels reversed, then "launcher".
string(REGEX REPLACE "^[a-z]+://" "" _kvx_host "${KVX_SITE}")
string(REGEX REPLACE "[/:].*$" "" _kvx_host "${_kvx_host}")
string(REPLACE "." ";" _kvx_labels "${_kvx_host}")
list(REVERSE _kvx_labels)
list(APPEND _kvx_labels launcher)
list(JOIN _kvx_labels "." KVX_IDENTIFIER)

set(KVX_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated/include")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${KVX_GENERATED_INCLUDE}/kvx/build_config.hpp @ONLY)
