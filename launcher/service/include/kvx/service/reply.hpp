// The answer of one command: a JSON value on success or an error text shown to the user as it is.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <utility>

namespace kvx::service {

class Reply {
 public:
  static Reply value(boost::json::value v) { return Reply(std::move(v), {}, true); }
  static Reply error(std::string text) { return Reply({}, std::move(text), false); }
  // No answer at all: the command ends the program (the launcher's self-update restart).
  static Reply none() {
    Reply r({}, {}, false);
    r.answers_ = false;
    return r;
  }

  bool ok() const { return ok_; }
  bool answers() const { return answers_; }
  const boost::json::value& value() const { return value_; }
  const std::string& error_text() const { return error_; }

 private:
  Reply(boost::json::value v, std::string e, bool ok)
      : value_(std::move(v)), error_(std::move(e)), ok_(ok) {}

  boost::json::value value_;
  std::string error_;
  bool ok_;
  bool answers_ = true;
};

}  // namespace kvx::service
