// PageEventSender: named events with a JSON payload to every web view of the application.
#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

namespace kvx::shell {

class EventHub;

// A cheap copyable handle; `emit` may be called from any thread. Events reach each page in the
// order emitted, queued while the page is not ready and delivered once per main-loop turn.
class PageEventSender {
 public:
  explicit PageEventSender(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  void emit(std::string name, boost::json::value payload) const;

 private:
  std::shared_ptr<EventHub> hub_;
};

}  // namespace kvx::shell
