/*
 * Gives every copy of a Responder one shared Call, so an answer given through any copy, on any
 * thread, is delivered once. The atomic exchange lets only the first resolve or reject through and
 * drops later ones. When the last copy goes without an answer, the destructor rejects with "ended
 * without an answer".
 */
#include <atomic>

#include "kvx/shell/command.hpp"

namespace kvx::shell {

struct Responder::Call {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  Call(std::string c, Deliver d) : command(std::move(c)), deliver(std::move(d)) {}

  void answer(bool ok, boost::json::value value) {
    if (answered.exchange(true)) return;
    deliver(ok, std::move(value));
  }
  ~Call() {
    if (!answered.load()) {
      deliver(false, boost::json::value(
                         boost::json::string("command " + command + " ended without an answer")));
    }
  }
};

Responder::Responder(std::string command, Deliver deliver)
    : call_(std::make_shared<Call>(std::move(command), std::move(deliver))) {}

void Responder::resolve(boost::json::value value) const {
  call_->answer(true, std::move(value));
}

void Responder::reject(std::string error) const {
  call_->answer(false, boost::json::value(boost::json::string(error)));
}

bool Responder::answered() const {
  return call_->answered.load();
}

}  // namespace kvx::shell
