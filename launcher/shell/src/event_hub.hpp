// EventHub: the queue behind PageEventSender, internal to the shell. Any thread emits; the main
// loop flushes the queue once per turn, so a burst of events costs one hand-over to the pages
// instead of one per event.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace kvx::shell {

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  struct Event {
    std::string target;  // window label; empty: every window
    std::string json;    // [name, payload]
  };
  using Flush = std::function<void(std::vector<Event>)>;

  // `context` is the main loop's context, where `flush` runs.
  EventHub(GMainContext* context, Flush flush);

  void emit(std::string_view name, const boost::json::value& payload, std::string target = {});

 private:
  static gboolean on_idle(gpointer weak_hub);
  void flush_now();

  GMainContext* context_;
  Flush flush_;
  std::mutex mu_;
  std::vector<Event> queue_;
  bool scheduled_ = false;
};

}  // namespace kvx::shell
