// Printed lines and log records leave the core only through these interfaces, and pending
// interruptions (Ctrl-C, a timer's signal) come in through one. The Python
// bindings install implementations that go to sys.stdout / sys.stdin and the logging module;
// tests install capturing ones. The core never touches std::cout or std::cin.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace oxa {

class Console {
 public:
  virtual ~Console() = default;
  // Prints one line; the console adds the line break.
  virtual void print_line(std::string_view line) = 0;
  // Reads one line (without its line break); empty at end of input.
  virtual std::string read_line() = 0;
};

// The console in use. Until something is installed, lines go to the process's stdout.
Console& console();
// Installs `c` and returns the previous one. Pass nullptr to restore the default.
std::shared_ptr<Console> set_console(std::shared_ptr<Console> c);

// Shorthand for console().print_line(line).
void print_line(std::string_view line);

// A console that keeps what is printed; used by tests and by code that needs the text.
class CapturingConsole : public Console {
 public:
  void print_line(std::string_view line) override;
  std::string read_line() override;
  std::string text;    // every printed line followed by '\n'
  std::string input;   // lines handed out by read_line, '\n'-separated
};

enum class LogLevel { Debug, Info, Warning, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view message) = 0;
  // Whether records of `level` go anywhere: a caller that would build many of them asks once.
  virtual bool enabled(LogLevel level) const { return true; }
};

// The logger in use; by default records are dropped.
Logger& logger();
std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> l);

// What check_interrupt throws when the conversion must stop. It is no std::exception, so that
// code turning one failure into another (catch (const std::exception&)) lets it pass unchanged;
// `cause` is what the installed Interrupts carries to its caller (the bindings: the exception a
// Python signal handler raised).
struct Interrupted {
  std::shared_ptr<void> cause;
};

class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // Throws Interrupted when the work must stop; cheap when nothing is pending.
  virtual void check() = 0;
};

// Installs `i` and returns the previous one; nullptr: nothing interrupts (the default).
std::shared_ptr<Interrupts> set_interrupts(std::shared_ptr<Interrupts> i);

// Asks the installed Interrupts whether to stop. The long work asks at each of its steps (a slice
// of the model read, a node translated, a rule tried, a pass, a layer written, a node planned),
// so that a conversion stops within a fraction of a second of an interruption.
void check_interrupt();

}  // namespace oxa
