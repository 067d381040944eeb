/*
 * Fetches a release channel's pointer file from the client's content source and checks it before
 * anyone uses it. The channel name must be ASCII letters, digits or '-'. A missing file becomes a
 * no-release error. The parsed pointer must be format 1, name the requested channel, and point at
 * exactly the manifest path of one safe, single-segment version.
 */
#include "kvx/source.hpp"
#include "kvx/transfer_limits.hpp"

namespace kvx {
namespace {

// An empty name, or any byte outside [A-Za-z0-9-], is refused, so no '/' or '.' reaches
// channel_pointer_path.
bool is_channel_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<ChannelPointer> fetch_channel_pointer(const ReleaseClient& client,
                                             std::string_view channel) {
  if (!is_channel_name(channel))
    return CoreError::bad_data("bad channel name " + quoted_form(channel));

  Result<std::string> body = client.content_source.get(channel_pointer_path(channel), kChannelPointerMaxBytes);
  if (!body.ok()) {
    // Only NotFound becomes no_release; every other fetch error passes through unchanged.
    if (body.error().kind() == CoreError::Kind::NotFound) {
      return CoreError::no_release(std::string(channel));
    }
    return std::move(body).error();
  }

  Result<ChannelPointer> parsed = parse_channel_pointer(*body);
  if (!parsed.ok()) return CoreError::bad_data("channel pointer: " + parsed.error().text());
  ChannelPointer pointer = std::move(parsed).value();

  if (pointer.format != 1 || pointer.channel != channel) {
    return CoreError::integrity("channel pointer does not match the requested channel");
  }
  KVX_TRY(check_safe_path(pointer.version));
  // Even when check_safe_path accepts it, a version with '/' is refused. For version "1.2", the
  // manifest field must equal manifest_path("1.2") exactly.
  if (pointer.version.find('/') != std::string::npos ||
      pointer.manifest != manifest_path(pointer.version)) {
    return CoreError::integrity("channel pointer names an unexpected manifest");
  }
  return pointer;
}

}  // namespace kvx
