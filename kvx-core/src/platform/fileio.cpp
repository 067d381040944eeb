// Whole-file reads and writes and the temporaries beside a destination, built on the platform's
// files; of its own it only reads links (std::filesystem), to find where a write through one lands.
#include "kvx/fileio.hpp"

#include <string>

#include "kvx/own_names.hpp"
#include "system_path.hpp"

namespace kvx {

namespace fs = std::filesystem;

namespace {

// The file a write to `path` lands in: `path` itself, or the last target of a chain of links.
fs::path final_target(fs::path path) {
  if (holds_nul(path)) return path;  // the system would read another link; the write is refused
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code not_a_link;
    const fs::path next = fs::read_symlink(path, not_a_link);
    if (not_a_link) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// Permission bits of the regular file at `path` (links not followed), if there is one.
std::optional<unsigned> regular_file_mode(const fs::path& path) {
  auto meta = link_metadata(path);
  if (!meta || !meta->is_regular) return std::nullopt;
  return meta->mode;
}

// The 128-bit FNV-1a hash of `name` as 32 lower-case hexadecimal digits: a fixed function, so
// every version of the launcher derives the same temporary from a name and clears the others'.
std::string short_temporary_stem(std::string_view name) {
  u128 hash = (u128{0x6c62272e07bb0142} << 64) | 0x62b821756295c58d;
  const u128 prime = (u128{1} << 88) | 0x13b;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= prime;
  }
  std::string hex(32, '0');
  for (int i = 31; i >= 0; --i, hash >>= 4) hex[i] = "0123456789abcdef"[hash & 0xf];
  return hex;
}

}  // namespace

Result<std::string> read_whole(const fs::path& path, std::uint64_t max_bytes) {
  auto file = File::open_regular(path);
  if (!file) return std::move(file).error();
  auto size = file->size();
  KVX_TRY(size);
  const auto too_large = [&] {
    return CoreError::file(display_path(path),
                           "file larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (*size > max_bytes) return too_large();
  std::string bytes;
  constexpr std::size_t kChunk = 64 * 1024;
  // Sized once: a large file is not copied as the text grows.
  bytes.reserve(*size + kChunk);
  for (;;) {
    const std::size_t used = bytes.size();
    bytes.resize(used + kChunk);
    auto n = file->read(bytes.data() + used, kChunk);
    if (!n) return std::move(n).error();
    // Past the size seen at the open: a file that grew, or one (in /proc) that shows size 0.
    if (*n > max_bytes - used) return too_large();
    bytes.resize(used + *n);
    if (*n == 0) return bytes;
  }
}

Status write_whole(const fs::path& path, std::string_view bytes) {
  auto file = File::create(path, 0666);
  KVX_TRY(file);
  KVX_TRY(file->write_all(bytes.data(), bytes.size()));
  return file->close();
}

fs::path temporary_for(const fs::path& target) {
  const std::string name = target.filename().string();
  const fs::path folder = target.parent_path();
  if (1 + name.size() + kTemporarySuffix.size() <= name_limit(folder.empty() ? "." : folder))
    return folder / ("." + name + std::string(kTemporarySuffix));
  return folder / ("." + short_temporary_stem(name) + std::string(kTemporarySuffix));
}

Result<File> create_temporary(const fs::path& path, std::optional<unsigned> mode) {
  KVX_TRY(clear_name(path));
  auto file = File::create_new(path);
  KVX_TRY(file);
  if (mode) KVX_TRY(file->set_mode(*mode));
  return file;
}

Status replace_via_temp(const fs::path& path, std::string_view bytes, LinkAtTarget link) {
  const fs::path target = link == LinkAtTarget::Follow ? final_target(path) : path;
  const fs::path temporary = temporary_for(target);
  // No flush to disk: an interrupted write leaves the old file, and the rename is atomic.
  Status written = [&]() -> Status {
    auto file = create_temporary(temporary, regular_file_mode(target));
    KVX_TRY(file);
    KVX_TRY(file->write_all(bytes.data(), bytes.size()));
    KVX_TRY(file->close());
    return rename_replacing(temporary, target);
  }();
  if (!written) {
    clear_name_quietly(temporary);
    return CoreError::file(display_path(path), written.error().os_error());
  }
  return {};
}

Status replace_as_file_permits(const fs::path& path, std::string_view bytes) {
  // The permission check is this open; its descriptor is what an in-place write goes through, so
  // nothing can change between the check and the write.
  auto opened = File::open_for_writing_in_place(path);
  KVX_TRY(opened);
  std::optional<File>& existing = *opened;
  const auto in_place = [&](bool regular) -> Status {
    if (regular) KVX_TRY(existing->truncate(0));
    KVX_TRY(existing->write_all(bytes.data(), bytes.size()));
    return existing->close();
  };
  std::optional<unsigned> mode;
  if (existing) {
    auto meta = existing->metadata();
    KVX_TRY(meta);
    if (!meta->is_regular) return in_place(false);  // a device or a pipe is never replaced
    mode = meta->mode;
  }
  const fs::path target = final_target(path);
  const fs::path temporary = temporary_for(target);
  auto file = create_temporary(temporary, mode);
  if (!file) {
    // The folder takes no temporary, yet the file may be written: in place, as the file permits.
    if (existing && refused_for_permission(file.error())) return in_place(true);
    return CoreError::file(display_path(path), file.error().os_error());
  }
  Status written = file->write_all(bytes.data(), bytes.size());
  if (written) written = file->close();
  // A failed write leaves the old file whole: never in place after it.
  Status renamed = written ? rename_replacing(temporary, target) : written;
  if (renamed) return {};
  clear_name_quietly(temporary);
  if (written && existing && refused_for_permission(renamed.error())) return in_place(true);
  return CoreError::file(display_path(path), renamed.error().os_error());
}

Status place_durably(const fs::path& temporary, const fs::path& target, unsigned mode) {
  Status placed = [&]() -> Status {
    auto file = File::open_finished(temporary);
    KVX_TRY(file);
    KVX_TRY(file->set_mode(mode));
    KVX_TRY(file->sync());
    KVX_TRY(file->close());
    return rename_replacing(temporary, target);
  }();
  if (!placed) {
    clear_name_quietly(temporary);
    return placed;
  }
  sync_folder(target.parent_path());
  return {};
}

}  // namespace kvx
