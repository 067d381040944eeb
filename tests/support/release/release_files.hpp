// Helpers of the state and plan tests: manifest entries made from file content, and the JSON
// text of a manifest as `installed.json` holds it.
#pragma once

#include <string>
#include <string_view>

#include "kvx/digest.hpp"
#include "kvx/format.hpp"
#include "kvx/json_writer.hpp"

namespace kvx::test {

// An entry for a file at `path` holding `content`, stored raw.
inline FileEntry entry_for(std::string path, std::string_view content) {
  return {std::move(path), content.size(), sha256_hex(content), "raw", content.size()};
}

inline Manifest manifest_of(std::string version, std::vector<FileEntry> files) {
  Manifest m;
  m.format = 1;
  m.product = "dravencol-tesmavorin";
  m.version = std::move(version);
  m.channel = "stable";
  m.created_utc = "2026-01-01T00:00:00Z";
  m.files = std::move(files);
  return m;
}

inline std::string manifest_json(const Manifest& m) {
  json::Writer w;
  w.begin_object();
  w.key("format").number(m.format).key("product").string(m.product);
  w.key("version").string(m.version).key("channel").string(m.channel);
  w.key("created_utc").string(m.created_utc).key("total_size").number(m.total_size);
  w.key("files").begin_array();
  for (const FileEntry& f : m.files) {
    w.begin_object().key("path").string(f.path).key("size").number(f.size);
    w.key("sha256").string(f.sha256).key("enc").string(f.enc);
    w.key("stored_size").number(f.stored_size).end_object();
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace kvx::test
