// Field tables of the release records, in the positional order of their array form.
#pragma once

#include "kvx/format.hpp"
#include "kvx/json_reader.hpp"

// The order of `fields` decides which array position fills which member, so reordering entries
// changes how the array form parses.
template <>
struct kvx::json::Record<kvx::ChannelPointer> {
  static constexpr std::string_view name = "ChannelPointer";
  static constexpr FieldInfo fields[] = {
      field<&ChannelPointer::format>("format"),
      field<&ChannelPointer::channel>("channel"),
      field<&ChannelPointer::version>("version"),
      field<&ChannelPointer::manifest>("manifest"),
      field<&ChannelPointer::manifest_sha256>("manifest_sha256"),
  };
};

template <>
struct kvx::json::Record<kvx::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  // The checks on these values (a 64-digit lower-case sha256, enc "raw" or "zstd", safe paths) are
  // made afterwards in parse_manifest, not by this table.
  static constexpr FieldInfo fields[] = {
      field<&FileEntry::path>("path"),
      field<&FileEntry::size>("size"),
      field<&FileEntry::sha256>("sha256"),
      field<&FileEntry::enc>("enc"),
      field<&FileEntry::stored_size>("stored_size"),
  };
};

template <>
struct kvx::json::Record<kvx::Manifest> {
  static constexpr std::string_view name = "Manifest";
  // launch is the only field of these three records declared with optional_field.
  static constexpr FieldInfo fields[] = {
      field<&Manifest::format>("format"),           field<&Manifest::product>("product"),
      field<&Manifest::version>("version"),         field<&Manifest::channel>("channel"),
      field<&Manifest::created_utc>("created_utc"), optional_field<&Manifest::launch>("launch"),
      field<&Manifest::total_size>("total_size"),   field<&Manifest::files>("files"),
  };
};
