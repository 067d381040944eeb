// Whole-file reads and writes: the one place where the core and the service write files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kvx/error.hpp"
#include "kvx/platform.hpp"

namespace kvx {

// The whole content of the regular file `path` (opened by `File::open_regular`, so a FIFO or a
// device fails at once). A file longer than `max_bytes` fails with the `File` error "file larger
// than <max_bytes> bytes", never more being kept. Errors name `path`.
Result<std::string> read_whole(const std::filesystem::path& path,
                               std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Creates or truncates `path` and writes `bytes`. Not atomic: an interrupted write leaves a
// damaged file. Errors name `path`.
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

// ".<name>.kvx-tmp" beside `target`: the one temporary name of a file written through a
// temporary, so that the next write replaces one a crash left behind. Where that name would pass
// the folder's name limit, ".<h>.kvx-tmp" with <h> the 32 hexadecimal digits of the 128-bit
// FNV-1a hash of <name>: as fixed, and short enough for any folder.
std::filesystem::path temporary_for(const std::filesystem::path& target);

// Opens `path` as a new regular file of this process: clears the name, then creates the file
// exclusively and never through a link, so a link planted at the name redirects nothing. `mode`
// is set exactly when given. Every temporary beside a destination is made here. Errors name
// `path`.
Result<File> create_temporary(const std::filesystem::path& path,
                              std::optional<unsigned> mode = std::nullopt);

// What `replace_via_temp` does when `path` is a symbolic link.
enum class LinkAtTarget {
  Replace,  // the link is replaced by the file
  Follow,   // the link's final target is written (its folder holds the temporary)
};

// Replaces `path` with `bytes` atomically: writes `temporary_for(path)` and renames it over
// `path`, so an interrupted write or a full disk leaves the old file whole. The new file keeps the
// old one's permission bits. The temporary is removed on failure. The folder must exist. Errors
// name `path`.
Status replace_via_temp(const std::filesystem::path& path, std::string_view bytes,
                        LinkAtTarget link = LinkAtTarget::Replace);

// Writes `bytes` to `path` as an in-place write would decide, yet crash-safe where the folder
// allows it. What is at `path` (a link's final target) is opened for writing first: one this
// process may not write fails with the open's error and stays as it is. Anything but a regular
// file (a device, a pipe) is written in place through that descriptor and never replaced. A
// regular file, or none, is replaced as by `replace_via_temp` with `LinkAtTarget::Follow`; a
// failed write there leaves the old file whole. Only when the temporary's creation or its rename
// is refused for permission (the folder's rights, a read-only file system) is an existing file
// written in place through the same descriptor, which an interruption may leave damaged. Errors
// name `path`.
Status replace_as_file_permits(const std::filesystem::path& path, std::string_view bytes);

// Puts the finished file `temporary` in place of `target` for good: sets its permission bits to
// `mode`, waits until it is on disk, renames it over `target` and makes the rename durable.
// `temporary` is removed on failure. Errors name `temporary`, or `target` when the rename fails.
Status place_durably(const std::filesystem::path& temporary, const std::filesystem::path& target,
                     unsigned mode);

}  // namespace kvx
