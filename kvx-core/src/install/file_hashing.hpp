// The two file phases of verify-and-plan, each spread over a few threads: metadata reads of every
// manifest file and SHA-256 of the files the cache does not vouch for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kvx/error.hpp"
#include "kvx/format.hpp"
#include "kvx/platform.hpp"

namespace kvx {

// Hashing threads for `jobs` files on a machine reporting `processors`: at most 8 (4 when the
// count reads 0), never more than the jobs, and at least one.
std::size_t hash_worker_count(unsigned processors, std::size_t jobs);

class Sha256;

// The digest text of the file at `path`, read in pieces of `buffer`'s size through `sha` (reset
// first), or the `File` error of its open or read.
Result<std::string> hash_file(const std::filesystem::path& path, Sha256& sha,
                              std::span<char> buffer);
// The same with a hasher and buffer of its own.
Result<std::string> hash_file(const std::filesystem::path& path);

// The `Fetch` error of a worker thread that could not start.
CoreError thread_start_error(const std::system_error& e);

// The digest text of each file, in the order of `paths`, or the `File` error of its open or read.
// Every file is hashed whatever happens to the others. Runs hash_worker_count(processor_count(),
// paths.size()) threads and returns when all have ended; a thread that cannot start fails the
// whole call (after the started ones have ended).
Result<std::vector<Result<std::string>>> hash_files(
    const std::vector<std::filesystem::path>& paths);

// The metadata of each file's `path` below `folder` (links followed), in the order of `files`;
// nothing where it cannot be read. Threads take chunks of files; a list of one chunk is read on
// the calling thread. A thread that cannot start fails the whole call.
Result<std::vector<std::optional<FileMetadata>>> read_metadata(const std::filesystem::path& folder,
                                                               std::span<const FileEntry> files);

}  // namespace kvx
