/*
 * Keeps the process-wide console, logger and interrupt source, each in a function-local static
 * built on first use. The free functions look the slot up on each call, so a newly installed
 * object serves the next one. Setters return the previous owner, which can be installed again to
 * undo the change. Null restores a default console or logger, but leaves the interrupt slot empty.
 */
#include "oxa/core/console.h"

#include <cstdio>

namespace oxa {
namespace {

class StdioConsole : public Console {
 public:
  void print_line(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  std::string read_line() override {
    std::string out;
    // An int, so that EOF stays distinct from every byte read.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') out.push_back(static_cast<char>(c));
    return out;
  }
};

class NullLogger : public Logger {
 public:
  void log(LogLevel, std::string_view) override {}
  bool enabled(LogLevel) const override { return false; }
};

std::shared_ptr<Console>& console_slot() {
  static std::shared_ptr<Console> slot = std::make_shared<StdioConsole>();
  return slot;
}
std::shared_ptr<Logger>& logger_slot() {
  static std::shared_ptr<Logger> slot = std::make_shared<NullLogger>();
  return slot;
}

std::shared_ptr<Interrupts>& interrupts_slot() {
  static std::shared_ptr<Interrupts> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Interrupts> set_interrupts(std::shared_ptr<Interrupts> i) {
  auto previous = std::move(interrupts_slot());
  interrupts_slot() = std::move(i);
  return previous;
}

void check_interrupt() {
  if (Interrupts* i = interrupts_slot().get()) i->check();
}

Console& console() { return *console_slot(); }

std::shared_ptr<Console> set_console(std::shared_ptr<Console> c) {
  // Copied, not moved out: the slot still holds a console if making the default throws.
  auto previous = console_slot();
  console_slot() = c ? std::move(c) : std::make_shared<StdioConsole>();
  return previous;
}

void print_line(std::string_view line) { console().print_line(line); }

void CapturingConsole::print_line(std::string_view line) {
  text.append(line);
  text.push_back('\n');
}

std::string CapturingConsole::read_line() {
  auto pos = input.find('\n');
  std::string line = input.substr(0, pos);
  // With "a\nb", the first call returns "a" and leaves "b"; the second finds no break and empties
  // the input.
  input.erase(0, pos == std::string::npos ? input.size() : pos + 1);
  return line;
}

Logger& logger() { return *logger_slot(); }

std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> l) {
  auto previous = logger_slot();
  logger_slot() = l ? std::move(l) : std::make_shared<NullLogger>();
  return previous;
}

}  // namespace oxa
