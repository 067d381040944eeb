#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kvx/config/configuration.hpp"
#include "kvx/error.hpp"
#include "kvx/platform.hpp"
#include "kvx/service/dispatcher.hpp"
#include "kvx/service/launcher_updater.hpp"
#include "kvx/service/shell_entry.hpp"

namespace kvx::service {
namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  // Command tasks may still wait on the network or the disk: the process ends without them.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(101);
}

// The running application as the dispatcher reaches it; set by the setup hook, before any page
// exists to send a command.
class ShellLink : public EventSink, public UpdaterHost {
 public:
  void attach(const shell::AppHandle& app) {
    std::lock_guard lock(mu_);
    app_.emplace(app);
  }

  const std::filesystem::path& program_file() const { return program_file_; }

  std::shared_ptr<LauncherState> state() {
    std::lock_guard lock(mu_);
    return app_ ? app_->state().get<LauncherState>() : nullptr;
  }

  void emit(std::string_view event, const boost::json::value& payload) override {
    std::optional<shell::PageEventSender> events;
    {
      std::lock_guard lock(mu_);
      if (app_) events.emplace(app_->events());
    }
    if (events) events->emit(std::string(event), payload);
  }

  // The shell's updater: its plugin settings, replacing the program file this process started
  // from.
  Result<LauncherUpdater, Failure> updater() override {
    std::optional<shell::UpdaterSettings> settings;
    {
      std::lock_guard lock(mu_);
      if (app_) settings = app_->updater();
    }
    if (!settings) return Failure{"the updater plugin is not registered"};
    return LauncherUpdater::create({std::move(settings->endpoints), std::move(settings->pubkey),
                                    std::move(settings->current_version), program_file_});
  }

  // The new program starts as a process of its own and this one ends with its window, so that
  // WebKit's processes end with it.
  Result<void, Failure> restart() override {
    std::optional<shell::AppHandle> app;
    {
      std::lock_guard lock(mu_);
      app = app_;
    }
    // The new program is the one instance from its start on, not a second start of this one.
    if (app) app->release_instance();
    KVX_TRY(start_program_again(program_file_));
    if (app) app->quit();
    return {};
  }

 private:
  std::mutex mu_;
  std::optional<shell::AppHandle> app_;
  // Resolved at start: once the file is replaced, /proc/self/exe names the deleted one.
  const std::filesystem::path program_file_ = running_program_file();
};

}  // namespace

shell::Context build_context_on_own_thread(shell::AssetTable page_files, ContextMaker make) {
  Result<shell::Context, Failure> made = Failure{"the configuration thread did not run"};
  Result<void, Failure> ran =
      run_on_own_thread(8 << 20, [&] { made = make(std::move(page_files)); });
  if (!ran) fatal("unable to create thread with 8MiB stack: " + ran.error().message);
  if (!made) fatal("the generated configuration failed during creation: " + made.error().message);
  return std::move(made).value();
}

void run(RunOptions options) {
  auto link = std::make_shared<ShellLink>();
  // An install of a launcher update that was cut short leaves its program temporary.
  remove_update_leftover(link->program_file());
  auto dispatcher = std::make_shared<Dispatcher>([link] { return link->state(); }, link, link);

  shell::Builder builder;
  builder.plugin(shell::Plugin::Dialog)
      .plugin(shell::Plugin::Opener)
      .plugin(shell::Plugin::Updater)
      .setup([link](shell::AppHandle& app) {
        link->attach(app);
        return setup(app);
      })
      .invoke_handler([dispatcher](const shell::Invocation& call) {
        return dispatcher->invoke(call.command, call.args,
                                  [responder = call.responder](Reply reply) {
                                    if (reply.ok()) {
                                      responder.resolve(reply.value());
                                    } else {
                                      responder.reject(reply.error_text());
                                    }
                                  });
      })
      .automation(options.automation);

  shell::Context context =
      build_context_on_own_thread(std::move(options.page_files), config::make_context);
  if (options.adjust_context) options.adjust_context(context);
  Result<std::unique_ptr<shell::App>, Failure> app = builder.build(std::move(context));
  if (!app) fatal("error while running the Dravencol Tesmavorin launcher: " + app.error().message);
  end_process(app.value()->run());
}

}  // namespace kvx::service
