// The command bridge as the application sees it: one Invocation per page call, answered once
// through its Responder from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace kvx::shell {

// Sends the one answer of a page call. Copies share the call; the first answer wins and later
// ones are ignored. Callable from any thread. When the last copy goes away unanswered, the page
// receives the error "command <name> ended without an answer".
class Responder {
 public:
  using Deliver = std::function<void(bool ok, boost::json::value value)>;

  // `deliver` receives the answer, on the thread that answers; the shell's own deliver function
  // hands it to the main loop.
  Responder(std::string command, Deliver deliver);

  void resolve(boost::json::value value) const;
  // The page's promise rejects with `error` as a JSON string, unchanged.
  void reject(std::string error) const;

  bool answered() const;

 private:
  struct Call;
  std::shared_ptr<Call> call_;
};

// The text of a call whose argument `key` is missing or wrong, for the bridge's own commands and
// the application's alike.
inline std::string bad_argument_text(std::string_view command, std::string_view key,
                                     std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// One call of an application command (a name without the "plugin:" prefix).
struct Invocation {
  std::string command;
  boost::json::value args;   // the page's argument object ({} when it passed none)
  std::string window_label;  // the label of the calling window
  Responder responder;
};

// The application's command handler, called on the main thread. Returns false when it does not
// handle the name; the shell then answers "command <name> not found". It must not block: work
// goes to a thread of its own and answers through the responder.
using CommandHandler = std::function<bool(const Invocation&)>;

}  // namespace kvx::shell
