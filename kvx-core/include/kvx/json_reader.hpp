// Strict typed JSON reading: a record type declares its field table once and is then read from
// its object form or its array (positional) form.
//
//   struct Entry {
//     std::string path;
//     uint64_t size = 0;
//     std::map<std::string, std::string> tags;   // optional below: absent keeps the default
//   };
//
//   template <>
//   struct kvx::json::Record<Entry> {
//     static constexpr std::string_view name = "Entry";   // shown as "struct Entry"
//     static constexpr FieldInfo fields[] = {
//         field<&Entry::path>("path"),
//         field<&Entry::size>("size"),
//         optional_field<&Entry::tags>("tags"),
//     };
//     // static constexpr bool array_form = false;   // only when the array form is refused
//   };
//
//   kvx::Result<Entry> entry = kvx::json::read<Entry>(bytes);
//
// Member types: uint32_t, uint64_t, u128 (decimal digits only, exact), std::string,
// std::optional<std::string> (a string or null; the only place null is accepted),
// std::map / std::unordered_map from std::string to any member type (object form; a repeated
// key replaces the earlier value), std::vector of any member type, and records.
//
// Rules: one value with only space, tab, CR and LF around it; no BOM; invalid UTF-8 refused;
// integers without sign, fraction or exponent, within the member's width; in object form unknown
// keys are skipped (their values still checked), a repeated field fails at its second occurrence
// and a missing required field fails at the closing brace; in array form the elements are the
// fields in table order, and a wrong length fails with "struct X with N elements".
// A failure is CoreError::bad_data whose text is the description of the fault followed by
// " at line {} column {}" (1-based; the column counts bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kvx/error.hpp"
#include "kvx/integers.hpp"

namespace kvx::json {

using kvx::u128;

// Specialised by each record type: `name` and `fields` (and optionally `array_form`).
template <class T>
struct Record;

struct TypeInfo;

// One entry of a record's field table.
struct FieldInfo {
  std::string_view key;
  const TypeInfo* type;
  bool required;
  void* (*member)(void* record);  // the member's address inside the record
};

// How one member type is read; built at compile time from the C++ type.
struct TypeInfo {
  enum class Kind : uint8_t { U32, U64, U128, Text, TextOrNull, Map, List, Record };
  Kind kind;
  std::string_view name;  // records: the record name; others: what the description expects
  // Record
  const FieldInfo* fields = nullptr;
  size_t field_count = 0;
  bool array_form = true;
  // Map and List: the element type, and the slot for the next element (Map: the key's slot,
  // reset to a default value; List: a new default element at the end).
  const TypeInfo* element = nullptr;
  void* (*add)(void* container, std::string_view key) = nullptr;
};

namespace detail {

template <class>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using record = R;
  using type = M;
};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
constexpr bool record_array_form() {
  if constexpr (requires { Record<T>::array_form; }) return Record<T>::array_form;
  return true;
}

template <class T>
constexpr TypeInfo make_type_info();

template <class T>
inline constexpr TypeInfo type_info = make_type_info<T>();

template <class T>
constexpr TypeInfo make_type_info() {
  using K = TypeInfo::Kind;
  if constexpr (std::is_same_v<T, uint32_t>) {
    return {K::U32, "u32"};
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return {K::U64, "u64"};
  } else if constexpr (std::is_same_v<T, u128>) {
    return {K::U128, "u128"};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {K::Text, "a string"};
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return {K::TextOrNull, "a string or null"};
  } else if constexpr (IsStringMap<T>::value) {
    using V = typename T::mapped_type;
    return {K::Map,
            "a map",
            nullptr,
            0,
            true,
            &type_info<V>,
            [](void* c, std::string_view key) -> void* {
              return &static_cast<T*>(c)->insert_or_assign(std::string(key), V{}).first->second;
            }};
  } else if constexpr (IsVector<T>::value) {
    using V = typename T::value_type;
    return {K::List,
            "a sequence",
            nullptr,
            0,
            true,
            &type_info<V>,
            [](void* c, std::string_view) -> void* { return &static_cast<T*>(c)->emplace_back(); }};
  } else {
    static_assert(std::size(Record<T>::fields) <= 64, "a record reads at most 64 fields");
    return {K::Record, Record<T>::name, Record<T>::fields, std::size(Record<T>::fields),
            record_array_form<T>()};
  }
}

template <auto Member>
constexpr FieldInfo make_field(std::string_view key, bool required) {
  using R = typename MemberOf<decltype(Member)>::record;
  using M = typename MemberOf<decltype(Member)>::type;
  return {key, &type_info<M>, required,
          [](void* record) -> void* { return &(static_cast<R*>(record)->*Member); }};
}

// The one reading engine, shared by every record type.
Status read_into(std::string_view text, const TypeInfo& type, void* target);

}  // namespace detail

// A field that must be present.
template <auto Member>
constexpr FieldInfo field(std::string_view key) {
  return detail::make_field<Member>(key, true);
}

// A field that may be absent; the member then keeps its default value.
template <auto Member>
constexpr FieldInfo optional_field(std::string_view key) {
  return detail::make_field<Member>(key, false);
}

// Reads `text` (the whole document) as a T.
template <class T>
Result<T> read(std::string_view text) {
  T value{};
  KVX_TRY(detail::read_into(text, detail::type_info<T>, &value));
  return value;
}

}  // namespace kvx::json
