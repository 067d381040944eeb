/*
 * Maps a command name to its body and runs that body on a task thread of its own. invoke finds the
 * exact name, then spawns a task that builds a Call from the state lookup, event sink and updater
 * host, runs the body and passes its Reply to the responder. Bodies that take arguments read them
 * before checking the state, so a bad argument is reported even when no LauncherState is
 * registered.
 */
#include "kvx/service/dispatcher.hpp"

#include <exception>
#include <string>
#include <utility>

#include "kvx/service/command_args.hpp"
#include "kvx/service/get_status.hpp"
#include "kvx/service/install_command.hpp"
#include "kvx/service/launch_game.hpp"
#include "kvx/service/news_page.hpp"
#include "kvx/service/set_install_dir.hpp"
#include "kvx/service/update_check.hpp"

namespace kvx::service {
namespace {

// What a command's task hands to its body: the call and what the shell supplies beside it.
struct Call {
  // Holds the table's name for the command, which outlives the task.
  std::string_view command;
  // Refers to the arguments captured by the task's lambda, so it stays valid while the body runs.
  const boost::json::value& args;
  // Looked up afresh for each call, so it is null until setup has registered the state.
  std::shared_ptr<LauncherState> state;
  std::shared_ptr<EventSink> events;
  // Borrowed from the dispatcher's shared pointer; may be null.
  UpdaterHost* updater_host;
};

Reply no_state(const Call& call) {
  return Reply::error("state `LauncherState` is not registered (argument `state` of command `" +
                      std::string(call.command) + "`)");
}

Reply run_get_status(const Call& call) {
  if (!call.state) return no_state(call);
  return get_status(*call.state);
}

// The path argument is checked first, so {"path": 1} reports the bad argument even without a
// state.
Reply run_set_install_dir(const Call& call) {
  Result<std::string, Failure> path = string_arg(call.command, call.args, "path");
  if (!path) return Reply::error(path.error().message);
  if (!call.state) return no_state(call);
  return set_install_dir(*call.state, *path);
}

Reply run_check_update(const Call& call) {
  Result<bool, Failure> repair = bool_arg(call.command, call.args, "repair");
  if (!repair) return Reply::error(repair.error().message);
  if (!call.state) return no_state(call);
  return check_update(*call.state, *repair);
}

Reply run_release_hint(const Call& call) {
  if (!call.state) return no_state(call);
  return release_hint(*call.state);
}

Reply run_install(const Call& call) {
  Result<bool, Failure> repair = bool_arg(call.command, call.args, "repair");
  if (!repair) return Reply::error(repair.error().message);
  if (!call.state) return no_state(call);
  return install(*call.state, call.events, *repair);
}

Reply run_launch_game(const Call& call) {
  if (!call.state) return no_state(call);
  return launch_game(*call.state);
}

Reply run_check_launcher_update(const Call& call) {
  if (!call.state) return no_state(call);
  if (!call.updater_host) return Reply::error("the updater plugin is not registered");
  return check_launcher_update(*call.state, *call.updater_host);
}

Reply run_install_launcher_update(const Call& call) {
  if (!call.state) return no_state(call);
  if (!call.updater_host) return Reply::error("the updater plugin is not registered");
  return install_launcher_update(*call.state, *call.updater_host, call.events);
}

// Needs neither state nor arguments, because the news probe builds its own client.
Reply run_news_page(const Call&) {
  return news_page();
}

struct Command {
  std::string_view name;
  Reply (*run)(const Call&);
};

// The launcher's commands, one a line; the shell answers any other name with its not-found error.
// clang-format off
constexpr Command kCommands[] = {
    {"get_status", run_get_status},
    {"set_install_dir", run_set_install_dir},
    {"check_update", run_check_update},
    {"release_hint", run_release_hint},
    {"install", run_install},
    {"launch_game", run_launch_game},
    {"news_page", run_news_page},
    {"check_launcher_update", run_check_launcher_update},
    {"install_launcher_update", run_install_launcher_update},
};
// clang-format on

const Command* find_command(std::string_view name) {
  // A linear scan of the nine entries.
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;  // exact and case-sensitive
  }
  return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(StateLookup state, std::shared_ptr<EventSink> events,
                       std::shared_ptr<UpdaterHost> updater_host)
    : state_(std::move(state)),
      events_(std::move(events)),
      updater_host_(std::move(updater_host)) {}

// Returns false only for an unknown name, leaving the answer to the shell's not-found error.
bool Dispatcher::invoke(std::string_view command, boost::json::value args,
                        ReplyCallback responder) {
  const Command* found = find_command(command);
  if (!found) return false;
  // Shared with the task, so that a call whose task cannot start is still answered here.
  auto answer = std::make_shared<ReplyCallback>(std::move(responder));
  Result<void, Failure> started = runtime_.spawn([this, found, args = std::move(args), answer] {
    // A placeholder that the body's reply or the caught exception's text replaces.
    Reply reply = Reply::error({});
    try {
      // The state lookup runs on the task thread at call time, not when invoke is called.
      reply = found->run(Call{found->name, args, state_(), events_, updater_host_.get()});
    } catch (const std::exception& e) {
      // A std::exception from a body becomes an error naming the command, for example "command
      // `install` failed: ...".
      reply = Reply::error("command `" + std::string(found->name) + "` failed: " + e.what());
    }
    // Reply::none, from the self-update restart, sends no answer at all.
    if (reply.answers()) (*answer)(std::move(reply));
  });
  // The task never ran, so the answer is sent here on the caller's thread.
  if (!started) {
    (*answer)(Reply::error("command `" + std::string(found->name) +
                           "` could not be started: " + started.error().message));
  }
  return true;
}

}  // namespace kvx::service
