// Exception types of the core. Each maps to one Python exception type in the bindings
// (see python/bind/core_module.cc); the message is the text the user sees.
#pragma once

#include <stdexcept>
#include <memory>
#include <string>

namespace oxa {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  // `reason`: the message of the failed check; the bindings attach it as the AssertionError
  // that was being handled (empty: none).
  ShapePropagationError(std::string node_name, std::shared_ptr<Graph> graph, std::string reason = "")
      : Error("Shape propagation failed at node " + node_name),
        node_name_(std::move(node_name)),
        graph_(std::move(graph)),
        reason_(std::move(reason)) {}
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
