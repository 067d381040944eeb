// The limits every transfer of the launcher runs under, in one place.
#pragma once

#include <chrono>
#include <cstdint>

namespace kvx {

// The stall rule: a transfer that receives fewer than kStallMinBytes in any kStallWindow fails.
// Once connected, release transfers have no other time-out, so a slow but real connection keeps
// working.
inline constexpr std::uint64_t kStallMinBytes = 1024;
inline constexpr std::chrono::milliseconds kStallWindow{60'000};

// A release transfer whose connection (name lookup, TCP, TLS, a proxy's tunnel) is not made
// within this fails with libcurl's connect time-out, so an unreachable server is given up in
// seconds rather than after a whole stall window.
inline constexpr std::chrono::seconds kReleaseConnectLimit{10};

// The other time limits: the news probe's whole exchange, from connecting to the body's
// last byte, and the launcher updater's connection set-up.
inline constexpr std::chrono::milliseconds kNewsTimeout{4000};
inline constexpr std::chrono::seconds kUpdaterConnectLimit{30};

// The most a small file may hold; a longer answer fails before more of it is kept.
inline constexpr std::uint64_t kChannelPointerMaxBytes = 1 << 20;      // a pointer is ~300 bytes
inline constexpr std::uint64_t kSignatureMaxBytes = 1 << 20;           // a signature is 88 bytes
inline constexpr std::uint64_t kManifestMaxBytes = 256 << 20;          // 100,000 entries are ~22 MB
inline constexpr std::uint64_t kUpdateFeedMaxBytes = 1 << 20;          // a feed is ~1 KB
inline constexpr std::uint64_t kLauncherPackageMaxBytes = 1ull << 30;  // the program is ~100 MB

// The most a local file of the launcher may hold; a longer one counts as damaged.
inline constexpr std::uint64_t kSettingsMaxBytes = 1 << 20;     // settings are ~100 bytes
inline constexpr std::uint64_t kHashCacheMaxBytes = 256 << 20;  // 100,000 entries are ~14 MB
inline constexpr std::uint64_t kInstalledManifestMaxBytes = kManifestMaxBytes;

// libcurl's receive buffer for blob transfers (its default is 16 KiB).
inline constexpr long kBlobReceiveBufferBytes = 512 * 1024;

}  // namespace kvx
