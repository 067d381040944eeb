// Where release files come from: a content server over HTTP(S) or a local folder holding the same
// tree; the client bundle of every release operation; and the channel pointer's fetch and checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kvx/error.hpp"
#include "kvx/format.hpp"

namespace kvx {

class HttpClient;

// Fetch "<path>: transfer stopped": a transfer of the server-relative `path` ended by a stop.
CoreError transfer_stopped(std::string_view path);

// How a blob transfer (`ContentSource::download`) may end early.
struct TransferControl {
  // Polled while the transfer runs, also while it waits; true stops it with a `Fetch` error.
  std::function<bool()> should_stop;
  // More bytes than this end the transfer before the piece that passes it is written; the
  // result is then `too_large` when set, else Fetch "<path>: response larger than <n> bytes".
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::optional<CoreError> too_large;
};

class ContentSource {
 public:
  struct Http {
    std::shared_ptr<const HttpClient> client;  // shared by every copy: one connection pool
    std::string base;                          // without trailing '/'
  };
  struct Local {
    std::filesystem::path root;  // the folder holding the tree; empty = the current folder
  };

  // "https://" or "http://" (case matters) gives Http with every trailing '/' removed; any other
  // text gives Local with every leading "file://" removed. Nothing is validated.
  static ContentSource from_base(std::string_view base);

  // The whole file at the server-relative `path` ("channels/stable.json"), at most `max_bytes`
  // long (the bounds of kvx/transfer_limits.hpp; a body without a length reserves that much).
  // Blocks the caller; a local read runs on a worker thread of its own.
  //   Http:  transport failure Fetch "<path>: <client's text>", 404 NotFound <path>, other
  //          non-2xx Fetch "<path>: HTTP <code> <reason>", a longer body
  //          Fetch "<path>: response larger than <max_bytes> bytes".
  //   Local: a missing file or folder NotFound <path>, other failures Fetch "<full path>: <text>",
  //          a longer file Fetch "<full path>: file larger than <max_bytes> bytes".
  Result<std::string> get(std::string_view path, std::uint64_t max_bytes) const;

  // Takes one piece of a blob's body; a failure ends the transfer with that error.
  using BodySink = std::function<Status(std::string_view piece)>;

  // Streams the blob at the server-relative `path` into `sink`, piece by piece as it arrives,
  // never holding it whole; returns the bytes handed over. A failure of the sink ends the
  // transfer at once and is the result. Unlike get(), a missing blob is Fetch for both kinds of
  // source.
  //   Http:  transport or body failure Fetch "<path>: <client's text>", non-2xx (404 included)
  //          Fetch "<path>: HTTP <code> <reason>" with the body unread.
  //   Local: open failure Fetch "<full path>: <OS text>" (anything but a regular file once links
  //          are followed: "not a regular file"; the open never waits), read failure File for
  //          the full path; pieces of up to 1 MiB.
  Result<std::uint64_t> download(std::string_view path, const BodySink& sink,
                                 const TransferControl& control = {}) const;

  const Http* http() const { return std::get_if<Http>(&variant_); }
  const Local* local() const { return std::get_if<Local>(&variant_); }

 private:
  explicit ContentSource(std::variant<Http, Local> variant) : variant_(std::move(variant)) {}

  std::variant<Http, Local> variant_;
};

// What every release operation needs; built anew for each command and not changed afterwards.
struct ReleaseClient {
  ContentSource content_source;
  std::string release_key;  // base64 of the 32-byte Ed25519 release public key
  std::filesystem::path install_dir;
};

// Fetches "channels/<channel>.json" and checks it: a valid channel name, format 1, the same
// channel, a safe version without '/', and the manifest path "manifests/<version>.json".
// A missing pointer is NoRelease for the channel.
Result<ChannelPointer> fetch_channel_pointer(const ReleaseClient& client, std::string_view channel);

}  // namespace kvx
