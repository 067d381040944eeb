// The command handler of the page: matches a call to one of the launcher's commands and runs it
// as a task of its own, answering through the call's responder.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "kvx/service/event_sink.hpp"
#include "kvx/service/launcher_state.hpp"
#include "kvx/service/launcher_update.hpp"
#include "kvx/service/reply.hpp"
#include "kvx/service/task_runtime.hpp"

namespace kvx::service {

// Sends the call's one answer; callable from any thread.
using ReplyCallback = std::function<void(Reply)>;
// The LauncherState registered with the shell, or null before there is one.
using StateLookup = std::function<std::shared_ptr<LauncherState>()>;

class Dispatcher {
 public:
  // `updater_host` serves the self-update commands; without one they answer an error.
  Dispatcher(StateLookup state, std::shared_ptr<EventSink> events,
             std::shared_ptr<UpdaterHost> updater_host = nullptr);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Returns false for a name that is none of the launcher's commands (the shell then answers its
  // not-found error); otherwise starts one detached task for the call and returns at once.
  bool invoke(std::string_view command, boost::json::value args, ReplyCallback responder);

 private:
  StateLookup state_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<UpdaterHost> updater_host_;
  TaskRuntime runtime_;  // last: joined before the members above go
};

}  // namespace kvx::service
