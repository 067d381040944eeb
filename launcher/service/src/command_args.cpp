/*
 * Reads named, typed arguments of a command from its JSON arguments. A missing key or a value of
 * the wrong type becomes the shell's bad-argument text for that command and key.
 */
#include "kvx/service/command_args.hpp"

#include <boost/json/value_to.hpp>

#include "kvx/shell/command.hpp"

namespace kvx::service {
namespace {

using shell::bad_argument_text;

// Shared by both readers. For example, string_arg on {"path": 3} fails with the conversion
// message, not the missing-key one.
template <class T>
Result<T, Failure> take(std::string_view command, const boost::json::value& args,
                        std::string_view key) {
  // Arguments that are not an object lack every key, so they also give the missing-key text.
  const boost::json::object* object = args.if_object();
  const boost::json::value* v = object ? object->if_contains(key) : nullptr;
  if (!v) {
    return Failure{
        bad_argument_text(command, key, "missing required key `" + std::string(key) + "`")};
  }
  // Boost.JSON's own message for a value of the wrong type, such as "value is not a string".
  auto converted = boost::json::try_value_to<T>(*v);
  if (!converted) return Failure{bad_argument_text(command, key, converted.error().message())};
  return std::move(*converted);
}

}  // namespace

Result<std::string, Failure> string_arg(std::string_view command, const boost::json::value& args,
                                        std::string_view key) {
  return take<std::string>(command, args, key);
}

Result<bool, Failure> bool_arg(std::string_view command, const boost::json::value& args,
                               std::string_view key) {
  return take<bool>(command, args, key);
}

}  // namespace kvx::service
