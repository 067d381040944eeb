/*
 * Batches events from any thread for the main loop. emit serializes [name, payload], queues it
 * under the mutex, and attaches an idle source only when none is pending. on_idle reaches the hub
 * through a weak reference, so a hub that is gone is skipped. flush_now swaps the queue out and
 * clears the flag under the lock, then calls flush outside it.
 */
#include "event_hub.hpp"

#include <boost/json/serialize.hpp>

#include "kvx/shell/page_events.hpp"

namespace kvx::shell {

EventHub::EventHub(GMainContext* context, Flush flush)
    : context_(context), flush_(std::move(flush)) {}

void EventHub::emit(std::string_view name, const boost::json::value& payload, std::string target) {
  boost::json::array item{boost::json::string(name), payload};
  Event event{std::move(target), boost::json::serialize(item)};
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(event));
    if (scheduled_) return;
    scheduled_ = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // weak_from_this is empty unless a shared_ptr owns the hub; then on_idle never flushes. The
  // destroy notify frees this heap copy.
  g_source_set_callback(source, &EventHub::on_idle, new std::weak_ptr<EventHub>(weak_from_this()),
                        [](gpointer p) { delete static_cast<std::weak_ptr<EventHub>*>(p); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean EventHub::on_idle(gpointer weak_hub) {
  if (auto hub = static_cast<std::weak_ptr<EventHub>*>(weak_hub)->lock()) hub->flush_now();
  return G_SOURCE_REMOVE;
}

void EventHub::flush_now() {
  std::vector<Event> events;
  {
    std::lock_guard lock(mu_);
    events.swap(queue_);
    scheduled_ = false;
  }
  if (!events.empty()) flush_(std::move(events));
}

void PageEventSender::emit(std::string name, boost::json::value payload) const {
  hub_->emit(name, payload);
}

}  // namespace kvx::shell
