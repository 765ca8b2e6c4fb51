// The translator table of an importer and the dispatch every importer follows: a plug-in first,
// then the table's row, then the unknown-op handler; an error escaping a built-in translator
// tells which node and which operator it came from.
//
// Rows are data ({"CONV_2D", import_CONV}); each op family registers its rows from its own file
// (ops_<family>.cc, `void register_<family>(Table&)`), and one register_all() calls them in a
// fixed order. No self-registering static objects.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/core/graph.h"  // StringHash

namespace oxa::importer {

// AssertionError "operator <name> registered twice".
[[noreturn]] void duplicate_row(std::string_view name);

// Operator name -> translator (any callable type, typically a function pointer).
template <class Fn>
class OpTable {
 public:
  // Adds a row; a name registered twice is a logic error (AssertionError).
  void add(std::string_view name, Fn fn) {
    auto [it, fresh] = index_.emplace(std::string(name), rows_.size());
    if (!fresh) duplicate_row(name);
    rows_.emplace_back(std::string(name), std::move(fn));
  }
  // The row's translator; nullptr when the name has no row.
  const Fn* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &rows_[it->second].second;
  }
  // Rows in registration order.
  const std::vector<std::pair<std::string, Fn>>& rows() const { return rows_; }

 private:
  std::vector<std::pair<std::string, Fn>> rows_;
  // Looked up once per imported operator: hashed, and found by a string_view without a copy.
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index_;
};

// Re-raises the exception in flight with `context` as a note; its type and message (a fixed
// text, a bare key) stay as they are. A std::exception that is no error of the core becomes a
// ValueError with the same message; std::bad_alloc passes unchanged.
[[noreturn]] void rethrow_with(const std::string& context);

// The note added to an error that escapes a translator: "while importing node 'x' (OP)".
std::string importing_context(std::string_view node, std::string_view op);

struct DispatchSteps {
  // Runs a translator defined outside the core (a plug-in) and returns true, or returns false to
  // use the table. Its errors pass unchanged: they are the plug-in's own. May be empty.
  std::function<bool()> plugin;
  // The table's row for the operator; empty when it has none.
  std::function<void()> translator;
  // Called when there is no row (reports the operator as not supported, as a rule).
  std::function<void()> unknown;
  // The name of the node being imported; asked only when an error needs it (an error raised
  // while finding it leaves it empty).
  std::function<std::string()> node_name;
  // The names of the tensors the operator reads and writes. Given, they let the record of what the
  // import leaves out (left_out.h) tell which outputs depend on which operators: an operator
  // reading a tensor that an operator left out would have computed is left out too. May be empty.
  std::function<std::vector<std::string>()> inputs = {};
  std::function<std::vector<std::string>()> outputs = {};
  // The table's row only reports the operator as not supported (it imports nothing).
  bool unsupported = false;
};

// plugin, else translator, else unknown; an error escaping the last two gains
// importing_context(node_name(), op). With a record installed (importer::Recording), an operator
// that reads what an operator left out would have computed is skipped and recorded (given
// `inputs`), and one that reaches the unknown-op handler is recorded when the handler returns. A
// skipped operator that nothing would import (no row, or an `unsupported` one, and no plug-in) is
// recorded as left out itself, so that the error names every operator type the model needs and
// the importer lacks, not only the first of a chain.
void dispatch(std::string_view op, const DispatchSteps& steps);

}  // namespace oxa::importer
