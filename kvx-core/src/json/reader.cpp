// The typed reader: Boost.JSON's strict push parser drives a stack of frames built from the
// field tables; the first semantic fault stops the parse and keeps its description.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <limits>

#include "kvx/json_reader.hpp"
#include "kvx/json_writer.hpp"

namespace kvx::json::detail {
namespace {

namespace bj = boost::json;
using Kind = TypeInfo::Kind;

// Handed to the parser as its depth limit, so deeper nesting is refused by the parser itself. The
// handler's fault stays empty, and read_into reports the parser's own message.
constexpr size_t kMaxDepth = 128;

// Where the next value goes; a null type skips the value (still checked by the parser).
struct Slot {
  const TypeInfo* type = nullptr;
  void* target = nullptr;
};

// One per open object or array whose value is being stored. A skipped value pushes no frame;
// skip_depth_ counts its nesting instead. RecordObject fills a record's fields by key, RecordArray
// fills them by position, and Map and List add one element per key or item through the type's add.
struct Frame {
  enum class Mode : uint8_t { RecordObject, RecordArray, Map, List };
  Mode mode;
  const TypeInfo* type;
  void* target;
  uint64_t seen = 0;  // RecordObject: bit i set once field i was read
  size_t count = 0;   // RecordArray: elements read so far
};

// Where the parser stands when a callback stops it: on the character at fault (a bracket, a
// string's closing quote, a literal's first letter) or just past it (a number's last digit).
enum class StopAt : uint8_t { On, After };

// For a type named X this gives "struct X", the wording used in type and length faults.
std::string record_text(const TypeInfo& type) {
  return "struct " + std::string(type.name);
}

std::string expected_text(const TypeInfo& type) {
  return type.kind == Kind::Record ? record_text(type) : std::string(type.name);
}

// Judged only by the text, so "1e3" counts as floating point though its value is whole, while "-5"
// counts as an integer and is refused later for its sign.
bool is_integer_text(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

class Handler {
 public:
  // Limits required by Boost.JSON's basic_parser; set to the largest size so the parser itself
  // refuses no object, array, key or string for its size.
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  // root_ is the slot for the top-level value; next_slot hands it out while no frame is open.
  Handler(const TypeInfo& type, void* target) : root_{&type, target} { frames_.reserve(8); }

  const std::string& fault() const { return fault_; }
  StopAt stop_at() const { return stop_at_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    // Inside a skipped value, each nested container only deepens the skip. A null slot type starts
    // skipping at depth 1, and the matching end brings it back to 0 without popping a frame.
    if (skip_depth_ != 0) return ++skip_depth_, true;
    Slot slot;
    if (!next_slot(slot, ec, StopAt::On)) return false;
    if (slot.type == nullptr) return skip_depth_ = 1, true;
    if (slot.type->kind == Kind::Record) {
      frames_.push_back({Frame::Mode::RecordObject, slot.type, slot.target});
    } else if (slot.type->kind == Kind::Map) {
      frames_.push_back({Frame::Mode::Map, slot.type, slot.target});
    } else {
      return invalid_type(ec, "map", *slot.type, StopAt::On);
    }
    return true;
  }

  // A missing required field is found only when its object closes, so the fault points at the
  // closing brace.
  bool on_object_end(size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return --skip_depth_, true;
    const Frame& f = frames_.back();
    if (f.mode == Frame::Mode::RecordObject) {
      for (size_t i = 0; i < f.type->field_count; ++i) {
        const FieldInfo& field = f.type->fields[i];
        if (field.required && !(f.seen & (uint64_t{1} << i)))
          return fail(ec, "missing field `" + std::string(field.key) + "`", StopAt::On);
      }
    }
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    if (skip_depth_ != 0) return ++skip_depth_, true;
    Slot slot;
    if (!next_slot(slot, ec, StopAt::On)) return false;
    if (slot.type == nullptr) return skip_depth_ = 1, true;
    // A record is accepted from an array only when its type allows the array form; a map never is.
    if (slot.type->kind == Kind::Record && slot.type->array_form) {
      frames_.push_back({Frame::Mode::RecordArray, slot.type, slot.target});
    } else if (slot.type->kind == Kind::List) {
      frames_.push_back({Frame::Mode::List, slot.type, slot.target});
    } else {
      return invalid_type(ec, "sequence", *slot.type, StopAt::On);
    }
    return true;
  }

  bool on_array_end(size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return --skip_depth_, true;
    const Frame& f = frames_.back();
    if (f.mode == Frame::Mode::RecordArray) {
      // Optional fields past the end keep their defaults; a required one is missing.
      for (size_t i = f.count; i < f.type->field_count; ++i) {
        // For a record of three fields whose last is optional, [a, b] passes with count 2, while
        // [a] stops at field 1 and reports "invalid length 1".
        if (f.type->fields[i].required) return invalid_length(ec, f, f.count, StopAt::On);
      }
    }
    frames_.pop_back();
    return true;
  }

  // Long keys and strings can arrive in several parts; they are collected only when the value is
  // not being skipped.
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
    if (skip_depth_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return buf_.clear(), true;
    const std::string_view key = take_text(s);
    Frame& f = frames_.back();
    if (f.mode == Frame::Mode::Map) {
      // add gets the key before buf_ is cleared, because the key may be a view into buf_. The
      // element's storage becomes pending_ for the value that follows.
      pending_ = {f.type->element, f.type->add(f.target, key)};
      return buf_.clear(), true;
    }
    // Cleared so that an unknown key's value is skipped instead of landing in the previous key's
    // field.
    pending_ = {};
    for (size_t i = 0; i < f.type->field_count; ++i) {
      const FieldInfo& field = f.type->fields[i];
      if (field.key != key) continue;
      if (f.seen & (uint64_t{1} << i))
        return fail(ec, "duplicate field `" + std::string(key) + "`", StopAt::On);
      f.seen |= uint64_t{1} << i;
      pending_ = {field.type, field.member(f.target)};
      break;
    }
    buf_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
    if (skip_depth_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  // The text may be a view into buf_, so it is stored before buf_ is cleared. For a value of the
  // wrong kind, the fault quotes the string as JSON.
  bool on_string(bj::string_view s, size_t, bj::error_code& ec) {
    if (skip_depth_ != 0) return buf_.clear(), true;
    Slot slot;
    if (!next_slot(slot, ec, StopAt::On)) return false;
    const std::string_view text = take_text(s);
    bool ok = true;
    if (slot.type == nullptr) {
    } else if (slot.type->kind == Kind::Text) {
      static_cast<std::string*>(slot.target)->assign(text);
    } else if (slot.type->kind == Kind::TextOrNull) {
      static_cast<std::optional<std::string>*>(slot.target)->emplace(text);
    } else {
      std::string got = "string ";
      append_quoted(got, text);
      ok = invalid_type(ec, got, *slot.type, StopAt::On);
    }
    buf_.clear();
    return ok;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (skip_depth_ == 0) buf_.append(s.data(), s.size());
    return true;
  }

  // Numbers are judged by their text: positive integers also arrive through on_int64, and
  // integers beyond 64 bits through on_double.
  bool on_int64(int64_t i, bj::string_view s, bj::error_code& ec) {
    // A negative integer's two's-complement bits pass through unchanged; store_number refuses it
    // by its leading minus before the bits are used.
    return on_number(s, true, static_cast<uint64_t>(i), ec);
  }
  bool on_uint64(uint64_t u, bj::string_view s, bj::error_code& ec) {
    return on_number(s, true, u, ec);
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    return on_number(s, false, 0, ec);
  }

  // No slot kind takes a boolean, so any boolean that is not skipped is a type fault.
  bool on_bool(bool b, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    Slot slot;
    if (!next_slot(slot, ec, StopAt::On)) return false;
    if (slot.type == nullptr) return true;
    return invalid_type(ec, b ? "boolean `true`" : "boolean `false`", *slot.type, StopAt::On);
  }

  bool on_null(bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    Slot slot;
    if (!next_slot(slot, ec, StopAt::On)) return false;
    if (slot.type == nullptr) return true;
    // Only a nullable text takes null, and null empties it; a plain text slot refuses null.
    if (slot.type->kind == Kind::TextOrNull) {
      static_cast<std::optional<std::string>*>(slot.target)->reset();
      return true;
    }
    return invalid_type(ec, "null", *slot.type, StopAt::On);
  }

  // Required by the parser's interface; read_into leaves comments disallowed in its options, so
  // these are not expected to be called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The whole text of a string, key or number whose earlier parts were collected in buf_.
  std::string_view take_text(bj::string_view last) {
    // A value that arrived in one piece is returned as the parser's own view without copying. The
    // result stays valid only until buf_ is cleared.
    if (buf_.empty()) return {last.data(), last.size()};
    buf_.append(last.data(), last.size());
    return buf_;
  }

  // Claims the slot of the value that begins now.
  bool next_slot(Slot& slot, bj::error_code& ec, StopAt stop) {
    if (frames_.empty()) {
      slot = root_;
      return true;
    }
    Frame& f = frames_.back();
    switch (f.mode) {
      case Frame::Mode::RecordObject:
      case Frame::Mode::Map:
        slot = pending_;
        return true;
      case Frame::Mode::RecordArray: {
        // One element too many is reported with its count: a two-field record given a third
        // element gives "invalid length 3".
        if (f.count == f.type->field_count) return invalid_length(ec, f, f.count + 1, stop);
        const FieldInfo& field = f.type->fields[f.count++];
        slot = {field.type, field.member(f.target)};
        return true;
      }
      case Frame::Mode::List:
        // The empty key makes add append an element and return its storage.
        slot = {f.type->element, f.type->add(f.target, {})};
        return true;
    }
    return true;
  }

  bool on_number(bj::string_view last, bool fits_64, uint64_t bits, bj::error_code& ec) {
    if (skip_depth_ != 0) return true;
    Slot slot;
    // Numbers are reported after their last digit, because the parser calls back only once it is
    // past them. buf_ is cleared even when the slot fails.
    bool ok = next_slot(slot, ec, StopAt::After);
    if (ok && slot.type != nullptr) ok = store_number(take_text(last), fits_64, bits, slot, ec);
    buf_.clear();
    return ok;
  }

  // `fits_64`: the parser read the integer into 64 bits, `bits` (two's complement for negatives).
  bool store_number(std::string_view text, bool fits_64, uint64_t bits, const Slot& slot,
                    bj::error_code& ec) {
    const TypeInfo& type = *slot.type;
    auto shown = [text](std::string_view what) {
      std::string out(what);
      out.append("`").append(text).append("`");
      return out;
    };
    // The order of checks decides the message: a number for a non-integer slot, then fractional
    // text, then a minus sign. Even "-0" is refused as a value for an unsigned slot.
    const bool integer = is_integer_text(text);
    if (type.kind != Kind::U32 && type.kind != Kind::U64 && type.kind != Kind::U128)
      return invalid_type(ec, shown(integer ? "integer " : "floating point "), type, StopAt::After);
    if (!integer) return invalid_type(ec, shown("floating point "), type, StopAt::After);
    if (text.front() == '-') return invalid_value(ec, shown("integer "), type);
    switch (type.kind) {
      case Kind::U32:
        // For example, 4294967296 fits 64 bits but exceeds 32, giving an invalid value.
        if (!fits_64 || bits > std::numeric_limits<uint32_t>::max())
          return invalid_value(ec, shown("integer "), type);
        *static_cast<uint32_t*>(slot.target) = static_cast<uint32_t>(bits);
        return true;
      case Kind::U64:
        // 18446744073709551616 arrives through on_double, so fits_64 is false and it is refused
        // here, though a u128 slot reads it from its digits.
        if (!fits_64) return invalid_value(ec, shown("integer "), type);
        *static_cast<uint64_t*>(slot.target) = bits;
        return true;
      default:
        break;
    }
    // u128: exact from the digits, never through the parser's double.
    constexpr u128 kMax = ~u128{0};
    u128 value = 0;
    for (char c : text) {
      const unsigned digit = static_cast<unsigned>(c - '0');
      // Since kMax is 2^128-1, kMax % 10 is 5. A value equal to kMax / 10 may take one more digit
      // only up to 5, so no step can overflow. The text holds only digits at this point.
      if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10))
        return invalid_value(ec, shown("integer "), type);
      value = value * 10 + digit;
    }
    *static_cast<u128*>(slot.target) = value;
    return true;
  }

  bool invalid_type(bj::error_code& ec, std::string_view got, const TypeInfo& expected,
                    StopAt stop) {
    return fail(ec, "invalid type: " + std::string(got) + ", expected " + expected_text(expected),
                stop);
  }

  bool invalid_value(bj::error_code& ec, std::string_view got, const TypeInfo& expected) {
    // Always After, since only store_number raises it and the parser is then past the number.
    return fail(ec, "invalid value: " + std::string(got) + ", expected " + expected_text(expected),
                StopAt::After);
  }

  bool invalid_length(bj::error_code& ec, const Frame& f, size_t length, StopAt stop) {
    return fail(ec,
                "invalid length " + std::to_string(length) + ", expected " + record_text(*f.type) +
                    " with " + std::to_string(f.type->field_count) + " elements",
                stop);
  }

  bool fail(bj::error_code& ec, std::string fault, StopAt stop) {
    fault_ = std::move(fault);
    stop_at_ = stop;
    // Setting the code is what makes the parser stop and return; returning false alone is not
    // relied on.
    ec = bj::error::exception;  // any code: the fault text above is what is reported
    return false;
  }

  Slot root_;
  Slot pending_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;
  std::string buf_;  // parts of the current key, string or number
  std::string fault_;
  StopAt stop_at_ = StopAt::After;
};

std::string with_position(std::string description, std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t line_start =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return std::move(description) + " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start + 1);
}

}  // namespace

Status read_into(std::string_view text, const TypeInfo& type, void* target) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<Handler> parser(options, type, target);
  bj::error_code ec;
  // false tells the parser no more input follows, so an unfinished document is an error rather
  // than a pause.
  const size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string& fault = parser.handler().fault();
    // With no fault recorded, the error came from the parser itself, such as bad syntax or too
    // deep nesting, and its message is placed at the point it stopped.
    if (fault.empty()) return CoreError::bad_data(with_position(ec.message(), text, consumed));
    const bool after = parser.handler().stop_at() == StopAt::After && consumed > 0;
    // Steps back one byte so a number fault names its last digit; the consumed>0 guard keeps the
    // offset from wrapping below zero.
    const size_t at = after ? consumed - 1 : consumed;
    return CoreError::bad_data(with_position(fault, text, at));
  }
  // One complete value ended before the text did, so the trailing text is refused.
  if (consumed < text.size())
    return CoreError::bad_data(with_position("extra data", text, consumed));
  return {};
}

}  // namespace kvx::json::detail
