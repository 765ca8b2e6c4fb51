// Captures what the code under test prints through the core's console, for as long as it lives.
#pragma once

#include <memory>
#include <string>

#include "oxa/core/console.h"

namespace oxa::testing_support {

class ConsoleCapture {
 public:
  ConsoleCapture() : cap_(std::make_shared<CapturingConsole>()), prev_(set_console(cap_)) {}
  ~ConsoleCapture() { set_console(prev_); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  const std::string& text() const { return cap_->text; }

 private:
  std::shared_ptr<CapturingConsole> cap_;
  std::shared_ptr<Console> prev_;
};

}  // namespace oxa::testing_support
