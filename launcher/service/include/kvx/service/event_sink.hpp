// Where commands send their events: to every web view of the application, in order.
#pragma once

#include <boost/json/value.hpp>

#include <string_view>

namespace kvx::service {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Callable from any thread; a failed delivery is not reported.
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;
};

}  // namespace kvx::service
