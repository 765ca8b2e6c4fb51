// Exception types of the core. Each maps to one Python exception type in the bindings
// (raise_python in python/bind/pyconvert.cc); the message is the text the user sees. A fixed
// message stays as it is: the context of a failure (which node, which operator) travels beside
// it as notes, which Python shows under the message (BaseException.add_note).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oxa {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // Context the message does not carry, in the order it was added (innermost first).
  void add_note(std::string note) { extra().notes.push_back(std::move(note)); }
  std::vector<std::string> notes() const { return extra_ ? extra_->notes : std::vector<std::string>{}; }

  // The Python exception's arguments when they are not the message alone: a KeyError whose key
  // is a number has that number as its one argument; a ValueError may carry a numpy dtype (by
  // name) after its message, as in ('Numpy NDArray has unsupported type:', dtype('float16')).
  std::optional<int64_t> int_argument() const { return extra_ ? extra_->int_arg : std::nullopt; }
  std::optional<std::string> dtype_argument() const {
    return extra_ ? extra_->dtype_arg : std::nullopt;
  }
  // The message without the dtype argument that what() shows after it.
  std::string text() const { return extra_ && extra_->text ? *extra_->text : what(); }

 protected:
  Error(std::string text, std::string_view dtype)
      : std::runtime_error(text + " " + std::string(dtype)) {
    extra().text = std::move(text);
    extra().dtype_arg = std::string(dtype);
  }
  Error(int64_t key, std::string shown) : std::runtime_error(std::move(shown)) {
    extra().int_arg = key;
  }

 private:
  struct Extra {
    std::vector<std::string> notes;
    std::optional<int64_t> int_arg;
    std::optional<std::string> text, dtype_arg;
  };
  Extra& extra() {
    if (!extra_) extra_ = std::make_shared<Extra>();
    return *extra_;
  }
  // Shared, so that copying an exception never throws.
  std::shared_ptr<Extra> extra_;
};

// Throws `e` with `note` added.
template <class E>
[[noreturn]] void throw_with_note(E e, std::string note) {
  e.add_note(std::move(note));
  throw e;
}

// Fills the first "%s" or "%d" of a message template (the fixed messages of errors and printed
// lines are templates with one slot).
inline std::string fill(std::string_view templ, std::string_view value) {
  std::string out(templ);
  std::size_t p = out.find('%');
  while (p != std::string::npos && p + 1 < out.size() && out[p + 1] != 's' && out[p + 1] != 'd')
    p = out.find('%', p + 1);
  if (p == std::string::npos || p + 1 >= out.size()) return out;
  out.replace(p, 2, value);
  return out;
}

// A numpy dtype named as the second argument of an exception.
struct DTypeArg {
  std::string_view name;
};

// -> ValueError
class ValueError : public Error {
 public:
  using Error::Error;
  // ValueError(text, dtype): two arguments in Python.
  ValueError(std::string text, DTypeArg dtype) : Error(std::move(text), dtype.name) {}
};

// -> KeyError; the message is the missing key itself.
class KeyError : public Error {
 public:
  using Error::Error;
  // A key that is a number (a tensor index, a type code): KeyError(key) in Python.
  explicit KeyError(int64_t key) : Error(key, std::to_string(key)) {}
};

// -> IndexError
class IndexError : public Error {
 public:
  using Error::Error;
};

// -> TypeError
class TypeError : public Error {
 public:
  using Error::Error;
};

// -> FileNotFoundError
class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

// -> IsADirectoryError (a directory where a file is read)
class IsADirectoryError : public Error {
 public:
  using Error::Error;
};

// -> ImportError (a missing outside framework; the message carries the installation hint)
class ImportError : public Error {
 public:
  using Error::Error;
};

// -> AssertionError
class AssertionError : public Error {
 public:
  using Error::Error;
};

// -> AttributeError
class AttributeError : public Error {
 public:
  using Error::Error;
};

// -> NotImplementedError
class NotImplementedError : public Error {
 public:
  using Error::Error;
};

class Graph;

// -> ShapePropagationError(graph, node_name). The graph is the importer's graph at the time of the
// failure, with the offending node added.
class ShapePropagationError : public Error {
 public:
  // `reason`: the message of the failed check; the bindings attach it as the AssertionError
  // that was being handled (empty: none). It is also the error's first note, so that the error
  // itself says why the node failed.
  ShapePropagationError(std::string node_name, std::shared_ptr<Graph> graph, std::string reason = "")
      : Error("Shape propagation failed at node " + node_name),
        node_name_(std::move(node_name)),
        graph_(std::move(graph)),
        reason_(std::move(reason)) {
    if (!reason_.empty()) add_note(reason_);
  }
  const std::string& node_name() const { return node_name_; }
  const std::shared_ptr<Graph>& graph() const { return graph_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string node_name_;
  std::shared_ptr<Graph> graph_;
  std::string reason_;
};

// -> SystemExit(code)
class SystemExit : public Error {
 public:
  explicit SystemExit(int code) : Error("SystemExit"), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace oxa
