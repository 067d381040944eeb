// Taking a command's JSON arguments from the call's argument object, by key and type.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "kvx/result.hpp"

namespace kvx::service {

// One argument, or the bad-argument error text naming the key, the command and the reason.
Result<std::string, Failure> string_arg(std::string_view command, const boost::json::value& args,
                                        std::string_view key);
Result<bool, Failure> bool_arg(std::string_view command, const boost::json::value& args,
                               std::string_view key);

}  // namespace kvx::service
