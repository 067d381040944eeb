// Taking a command's JSON arguments from the call's argument object, by key and type.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kvx::service {

// One argument, or the bad-argument error text naming the key, the command and the reason.
template <class T>
struct Arg {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

std::string bad_argument_text(std::string_view command, std::string_view key,
                              std::string_view reason);

Arg<std::string> string_arg(std::string_view command, const boost::json::value& args,
                            std::string_view key);
Arg<bool> bool_arg(std::string_view command, const boost::json::value& args, std::string_view key);

}  // namespace kvx::service
