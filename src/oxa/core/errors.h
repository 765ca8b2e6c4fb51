// Exception types of the core. Each maps to one Python exception type in the bindings
// (see python/bind/core_module.cc); the message is the text the user sees.
#pragma once

#include <stdexcept>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oxa {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Context for the reader (which table, which operator, which index) kept apart from the
  // message, so that a fixed text stays exactly as it is; Python shows each as an exception note.
  const std::vector<std::string>& notes() const { return notes_; }
  Error& add_note(std::string note) {
    notes_.push_back(std::move(note));
    return *this;
  }

 private:
  std::vector<std::string> notes_;
};

// Throws `e` with `note` added.
template <class E>
[[noreturn]] void throw_with_note(E e, std::string note) {
  e.add_note(std::move(note));
  throw e;
}

// -> ValueError
class ValueError : public Error {
 public:
  using Error::Error;
};

// -> KeyError; the message is the missing key itself.
class KeyError : public Error {
 public:
  using Error::Error;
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
  ShapePropagationError(std::string node_name, std::shared_ptr<Graph> graph)
      : Error("Shape propagation failed at node " + node_name),
        node_name_(std::move(node_name)),
        graph_(std::move(graph)) {}
  const std::string& node_name() const { return node_name_; }
  const std::shared_ptr<Graph>& graph() const { return graph_; }

 private:
  std::string node_name_;
  std::shared_ptr<Graph> graph_;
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
