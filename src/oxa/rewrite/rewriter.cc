/*
 * Changes an operator graph while keeping two records of each operand in step: the attribute by
 * which a reader names its producer, and the edge between them. Operand methods rewrite the
 * attribute first and then drop or add edges, since whether an edge may go is decided by reading
 * the names left on the reader. Changes are reported through touch and touch_readers, which feed
 * the changed flag and the optional record. Removals and renames are queued by erase, rename and
 * fuse_into, and commit applies them, removals first. Until then a queued node is still in the
 * graph and can be found by its edges.
 */
#include "oxa/rewrite/rewriter.h"

#include <algorithm>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/op_vocab.h"

namespace oxa {

namespace {

// The pointer aims into the node's own attribute map, so it must not be used after "op" is set.
// Callers that need the op for longer copy it.
const std::string* op_of(const NodeData& d) {
  const Value* v = d.find("op");
  return v ? std::get_if<std::string>(v) : nullptr;
}

// Calls f(key, name) for each reference `d` makes to a producer when its op is `op` (see
// operand_refs).
template <class F>
void visit_refs_as(const Graph& g, const NodeData& d, const std::string* op, F&& f) {
  // The op is a parameter rather than read from `d` so that change_op can see a node as another op
  // would read it before anything is written.
  const OpInfo* info = op ? find_op(*op) : nullptr;
  auto take = [&](std::string_view key, const Value& v, bool any_name) {
    // With `any_name`, names that are no node are passed on too, which lets add_node report a
    // missing producer. Without it a string counts as a reference just when a node has that name,
    // because an op outside the vocabulary gives no other way to tell a reference from plain text.
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (any_name || g.has_node(*s)) f(key, *s);
    } else if (const auto* l = std::get_if<StrList>(&v)) {
      for (const auto& s : *l)
        if (any_name || g.has_node(s)) f(key, s);
    }
  };
  if (info) {
    for (std::string_view key : info->operands)
      if (const Value* v = d.find(key)) take(key, *v, true);
  } else {
    for (const auto& [key, v] : d)
      if (key != "op") take(key, v, false);
  }
}

template <class F>
void visit_refs(const Graph& g, const NodeData& d, F&& f) {
  visit_refs_as(g, d, op_of(d), std::forward<F>(f));
}

// rewire_out_edges' rule for one consumer: every operand key equal to `from` and every such entry
// of the "values" list name `to`. Other string attributes (op, activation, format …) are no
// references and stay as they are, even when they happen to spell the name.
void rename_references(NodeData& d, const std::string& from, const std::string& to) {
  const std::string* op = op_of(d);
  const std::string op_name = op ? *op : std::string();
  for (auto& [key, v] : d) {
    // "values" is let through whatever the op is, while other keys must be operand keys of the op.
    if (key != "values" && !is_operand_key(op_name, key)) continue;
    if (key == "values")
      if (auto* l = std::get_if<StrList>(&v)) {
        StrList renamed = *l;
        std::replace(renamed.begin(), renamed.end(), from, to);
        v = std::move(renamed);
        continue;
      }
    if (auto* s = std::get_if<std::string>(&v); s && *s == from) v = to;
  }
}

// The names held under `key`: a string, or the entries of a list.
StrList names_under(const NodeData& d, std::string_view key) {
  // Returns a copy, so callers can overwrite or erase the attribute and still know which producers
  // it named. An absent key, or a value that is neither string nor list, gives an empty list.
  const Value* v = d.find(key);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return {*s};
  if (const auto* l = std::get_if<StrList>(v)) return *l;
  return {};
}

bool contains(const StrList& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> operand_refs(const Graph& g, std::string_view node) {
  std::vector<std::pair<std::string, std::string>> out;
  visit_refs(g, g.node(node), [&](std::string_view k, const std::string& n) { out.emplace_back(k, n); });
  return out;
}

std::vector<std::string> operand_names(const Graph& g, std::string_view node) {
  std::vector<std::string> out;
  visit_refs(g, g.node(node), [&](std::string_view, const std::string& n) { out.push_back(n); });
  return out;
}

Rewriter::Rewriter(Graph& graph, TensorDict* tensors, StrList& outputs, NamePairs* relabeled, StrList* inputs)
    : graph_(graph), tensors_(tensors), outputs_(outputs), relabeled_(relabeled), inputs_(inputs) {}

// ---- Guards ----

std::vector<std::string> Rewriter::consumers(std::string_view name) const { return graph_.successors(name); }

// Counts edges, not references: a reader that names the node under two keys has one edge and
// passes.
bool Rewriter::single_consumer(std::string_view name) const { return graph_.out_degree(name) == 1; }

bool Rewriter::read_by(std::string_view name, std::initializer_list<std::string_view> ops) const {
  return reader_of(name, ops).has_value();
}

std::optional<std::string> Rewriter::reader_of(std::string_view name, std::initializer_list<std::string_view> ops) const {
  for (const auto& r : graph_.successors(name)) {
    const std::string* op = op_of(graph_.node(r));
    if (op && std::find(ops.begin(), ops.end(), *op) != ops.end()) return r;
  }
  return std::nullopt;
}

bool Rewriter::is_graph_output(std::string_view name) const {
  // A few outputs are scanned; more are filed by name on the first question, so that a pass that
  // asks at every node of a graph of thousands of outputs is not quadratic.
  constexpr std::size_t kScan = 16;
  // The size of outputs_ stays the same here, since replace_output swaps names in place, so one
  // rewriter keeps to one of the two ways. The index is built once and is right afterwards because
  // replace_output moves its counts along with the names.
  if (outputs_.size() <= kScan) return contains(outputs_, name);
  if (output_count_.empty())
    for (const auto& o : outputs_) ++output_count_[o];
  return output_count_.find(name) != output_count_.end();
}

bool Rewriter::is_constant(std::string_view name) const {
  const std::string* op = op_of(graph_.node(name));
  return op && *op == "constant";
}

const Tensor& Rewriter::value(std::string_view name) const {
  // When there is a tensor dictionary it alone is asked; a tensor left under "np_tensor" is not a
  // fallback. has_value follows the same split.
  if (tensors_) return tensors_->at(name);
  const Value* v = graph_.node(name).find("np_tensor");
  const Tensor* t = v ? std::get_if<Tensor>(v) : nullptr;
  if (!t) throw KeyError(std::string(name));
  return *t;
}

void Rewriter::set_value(const std::string& name, Tensor v) {
  NodeData& d = graph_.node(name);
  IntList shape(v.shape().begin(), v.shape().end());
  // Both the tensor and the recorded shape must match before the call counts as no change. An
  // equal tensor on a node whose output_shape is absent or different goes on and writes both.
  if (has_value(name) && value_equals(value(name), v))
    if (const Value* held = d.find("output_shape"); held && value_equals(*held, shape)) return;
  touch(name);
  d.set("output_shape", std::move(shape));
  if (tensors_)
    tensors_->set(name, std::move(v));
  else
    d.set("np_tensor", std::move(v));
}

bool Rewriter::has_value(std::string_view name) const {
  if (tensors_) return tensors_->contains(name);
  // Uses find rather than node, so a name that is not in the graph answers false, where value
  // would throw.
  const NodeData* d = graph_.find(name);
  const Value* v = d ? d->find("np_tensor") : nullptr;
  return v && std::holds_alternative<Tensor>(*v);
}

// ---- Op and attributes ----

bool Rewriter::change_op(const std::string& name, std::string_view op) {
  NodeData& d = graph_.node(name);
  const std::string* old = op_of(d);
  if (old && *old == op) return false;
  // The node read as the new op would read it; a refusal leaves it as it was.
  const std::string next(op);
  // The edges are the check and the names are the result: each producer with an edge into the node
  // must turn up among the names the new op reads. All of this is settled before the op is
  // written, so a refusal needs no undoing.
  const auto edges = graph_.predecessors(name);
  std::vector<std::string> named;
  visit_refs_as(graph_, std::as_const(d), &next, [&](std::string_view, const std::string& producer) {
    if (graph_.has_node(producer)) named.push_back(producer);
  });
  for (const auto& p : edges)
    if (!contains(named, p))
      throw ValueError("the " + next + " node '" + name + "' would not name its operand '" + p + "'");
  d.set("op", next);
  touch(name);
  // Producers that already have an edge are passed over by add_edge. What this adds are edges for
  // keys that held a node's name as a plain attribute under the old op and are operands under the
  // new one.
  for (const auto& p : named) add_edge(p, name);
  return true;
}

void Rewriter::check_attribute_key(const std::string& name, std::string_view key, const Value* next) const {
  const NodeData& d = graph_.node(name);
  const std::string* op = op_of(d);
  const std::string op_name = op ? *op : std::string();
  auto names_node = [&](const Value* v) {
    if (!v) return false;
    if (const auto* s = std::get_if<std::string>(v)) return graph_.has_node(*s);
    if (const auto* l = std::get_if<StrList>(v))
      return std::any_of(l->begin(), l->end(), [&](const std::string& n) { return graph_.has_node(n); });
    return false;
  };
  // For a known op the vocabulary decides. For an unknown op the value decides, and both the old
  // and the new one are tested: overwriting a name would leave an edge without its reference, and
  // writing one would make a reference without its edge.
  const bool operand = find_op(op_name) ? is_operand_key(op_name, key) : names_node(d.find(key)) || names_node(next);
  // `next` is null when erase_attr asks, so "alt_input" may be erased this way but not set.
  if (key == "op" || operand || is_quant_key(key) || (next && key == "alt_input"))
    throw ValueError("'" + std::string(key) + "' of the " + op_name + " node '" + name + "' is no plain attribute");
}

void Rewriter::set_attr(const std::string& name, NodeData::Key key, Value v) {
  check_attribute_key(name, key.text(), &v);
  NodeData& d = graph_.node(name);
  if (const Value* held = d.find(key.text()); held && value_equals(*held, v)) return;
  d.set(key, std::move(v));
  touch(name);
}

bool Rewriter::erase_attr(const std::string& name, NodeData::Key key) {
  check_attribute_key(name, key.text(), nullptr);
  if (!graph_.node(name).erase(key)) return false;
  touch(name);
  return true;
}

bool Rewriter::set_alt_input(const std::string& name, const std::string& target) {
  NodeData& d = graph_.node(name);
  if (const Value* held = d.find("alt_input"); held && value_equals(*held, Value(target))) return false;
  d.set("alt_input", target);
  touch(name);
  return true;
}

template <class Write>
void Rewriter::write_quantisation(const std::string& name, Write write) {
  // The writer fills an empty scratch map instead of the node, so each key it produces can be
  // compared with the one held and unchanged keys leave no touch. Keys missing from the scratch
  // map stay on the node as they are. A node that gets several new keys is recorded once for each.
  NodeData keys;
  write(keys);
  NodeData& d = graph_.node(name);
  for (auto& [key, value] : keys) {
    if (const Value* held = d.find(key); held && value_equals(*held, value)) continue;
    oxa::set_quant_key(d, key, std::move(value));
    touch(name);
  }
}

bool Rewriter::erase_quant_key(const std::string& name, std::string_view key) {
  if (!oxa::erase_quant_key(graph_.node(name), key)) return false;
  touch(name);
  return true;
}

void Rewriter::copy_quantisation(const NodeData& from, const std::string& name, QuantCopy which) {
  write_quantisation(name, [&](NodeData& d) { oxa::copy_quantisation(from, d, which); });
}

void Rewriter::set_quantisation(const std::string& name, const Quantisation& q) {
  write_quantisation(name, [&](NodeData& d) { oxa::set_quantisation(d, q); });
}

void Rewriter::set_quant_scale(const std::string& name, const Tensor& scale) {
  write_quantisation(name, [&](NodeData& d) { oxa::set_quant_scale(d, scale); });
}

void Rewriter::set_zero_point(const std::string& name, const Tensor& zero) {
  write_quantisation(name, [&](NodeData& d) { oxa::set_zero_point(d, zero); });
}

void Rewriter::set_quant_axis(const std::string& name, int64_t axis) {
  write_quantisation(name, [&](NodeData& d) { oxa::set_quant_axis(d, axis); });
}

bool Rewriter::transpose_quant_axis(const std::string& name, const IntList& axes) {
  bool held = true;
  write_quantisation(name, [&](NodeData& d) {
    // The axis change works on quantisation that is already there, so the node's own keys are
    // copied into the scratch map first. Those that come out the same are then skipped by
    // write_quantisation. settle_quant_axis does likewise.
    oxa::copy_quantisation(graph_.node(name), d);
    held = oxa::transpose_quant_axis(d, axes);
  });
  return held;
}

void Rewriter::settle_quant_axis(const std::string& name, std::optional<int64_t> only) {
  write_quantisation(name, [&](NodeData& d) {
    oxa::copy_quantisation(graph_.node(name), d);
    oxa::settle_quant_axis(d, only);
  });
}

void Rewriter::drop_quantisation(const std::string& name) {
  for (std::string_view key : kQuantKeys) erase_quant_key(name, key);
}

// ---- Graph outputs ----

void Rewriter::replace_output(const std::string& previous, const std::string& next) {
  if (!is_graph_output(previous)) throw ValueError("'" + previous + "' is no graph output");
  if (!graph_.has_node(next)) throw KeyError(next);
  // Comes after both checks, so a call with two equal names still throws when the name is no
  // output or no node.
  if (previous == next) return;
  std::replace(outputs_.begin(), outputs_.end(), previous, next);
  // Finds nothing while the list is short enough to be scanned, as the index is then empty.
  // Otherwise the counts are added up: if `previous` fills two entries and `next` one, `next` ends
  // with three. The count is read before the erase, which invalidates the iterator.
  if (auto it = output_count_.find(previous); it != output_count_.end()) {
    const int count = it->second;
    output_count_.erase(it);
    output_count_[next] += count;
  }
  touch(previous);
  touch(next);
}

// ---- Operands ----

void Rewriter::check_operand_key(const std::string& reader, std::string_view key) const {
  const std::string* op = op_of(graph_.node(reader));
  const std::string op_name = op ? *op : std::string();
  if (!is_operand_key(op_name, key))
    throw ValueError("'" + std::string(key) + "' is no operand key of the " + op_name + " node '" + reader + "'");
}

void Rewriter::add_edge(const std::string& producer, const std::string& reader) {
  // The test has to come before the edge is added, or no edge would ever look new. Without a
  // record this does not set the changed flag, so callers must touch the reader themselves, as
  // those here do.
  if (touched_ && !graph_.has_edge(producer, reader)) touch_readers(producer);
  graph_.add_edge(producer, reader);
}

void Rewriter::drop_edge_if_unnamed(const std::string& producer, const std::string& reader) {
  // Call this after the reader's attribute has been rewritten: it decides from the names the
  // reader holds now. If two keys name the same producer and one is changed, the other still holds
  // the edge.
  if (!graph_.has_edge(producer, reader)) return;
  const auto names = operand_names(graph_, reader);
  if (contains(names, producer)) return;
  graph_.remove_edge(producer, reader);
  touch_readers(producer);
}

void Rewriter::set_operand(const std::string& reader, std::string_view key, const std::string& producer) {
  check_operand_key(reader, key);
  if (!graph_.has_node(producer)) throw KeyError(producer);
  NodeData& d = graph_.node(reader);
  // The edge is part of the test, so a reader that already names the producer but has no edge from
  // it goes on and gets one.
  if (const Value* held = d.find(key); held && value_equals(*held, Value(producer)) && graph_.has_edge(producer, reader))
    return;
  const StrList old = names_under(d, key);
  d.set(key, producer);
  touch(reader);
  for (const auto& o : old)
    if (o != producer) drop_edge_if_unnamed(o, reader);
  add_edge(producer, reader);
}

void Rewriter::set_operand_list(const std::string& reader, std::string_view key, const StrList& producers) {
  check_operand_key(reader, key);
  for (const auto& p : producers)
    if (!graph_.has_node(p)) throw KeyError(p);
  NodeData& d = graph_.node(reader);
  if (const Value* held = d.find(key); held && value_equals(*held, Value(producers)) &&
      std::all_of(producers.begin(), producers.end(), [&](const std::string& p) { return graph_.has_edge(p, reader); }))
    return;
  // The list held is moved out rather than copied: it is replaced anyway.
  StrList old;
  if (Value* held = d.find(key); held && std::holds_alternative<StrList>(*held))
    old = std::move(std::get<StrList>(*held));
  else
    old = names_under(d, key);
  // The list is replaced before any edge is looked at, so that operand_names below sees the new
  // entries and the reader's other operands, not the names being dropped.
  d.set(key, producers);
  touch(reader);
  // Looked up in sets: a list of many names (a concat of a million inputs) would otherwise
  // compare each name it held with each one it holds now, and with every operand of the reader.
  const std::unordered_set<std::string_view> kept(producers.begin(), producers.end());
  std::unordered_set<std::string> named;  // the reader's operands, once an edge may go
  bool looked = false;
  for (const auto& o : old) {
    // Going from [a, b, a] to [b, c], the first `a` loses its edge unless another operand names
    // it, the second `a` is skipped because that edge is gone, `b` is kept, and `c` gets its edge
    // in the last loop.
    if (kept.count(o) || !graph_.has_edge(o, reader)) continue;
    // The reader's operands are collected once, and not at all when no edge is in question. The
    // set stays right through the loop because the loop changes edges, not attributes.
    if (!looked) {
      for (auto& n : operand_names(graph_, reader)) named.insert(std::move(n));
      looked = true;
    }
    if (named.count(o)) continue;
    graph_.remove_edge(o, reader);
    touch_readers(o);
  }
  for (const auto& p : producers) add_edge(p, reader);
}

Rewriter::Operands Rewriter::operands(const std::string& reader) { return Operands(*this, reader); }

Rewriter::Operands::Operands(Rewriter& rw, const std::string& reader)
    : rw_(rw), reader_(reader), d_(rw.graph_.node(reader)) {
  const std::string* op = op_of(d_);
  // An op outside the vocabulary leaves keys_ empty, so nothing is counted, naming finds nothing
  // and set throws.
  if (const OpInfo* info = op ? find_op(*op) : nullptr) keys_.assign(info->operands.begin(), info->operands.end());
  auto count = [&](std::string_view key, int64_t index, const std::string& name) {
    ++count_[name];
    at_[name].push_back({std::string(key), index});
  };
  for (std::string_view key : keys_)
    if (const Value* v = d_.find(key)) {
      // A single name is filed with index -1 and list entries with their position: a list [a, b,
      // a] gives `a` a count of 2 and the slots 0 and 2.
      if (const auto* one = std::get_if<std::string>(v)) count(key, -1, *one);
      else if (const auto* list = std::get_if<StrList>(v))
        for (std::size_t i = 0; i < list->size(); ++i) count(key, static_cast<int64_t>(i), (*list)[i]);
    }
}

std::string* Rewriter::Operands::entry(const OperandSlot& at) const {
  Value* v = d_.find(at.key);
  if (!v || std::find(keys_.begin(), keys_.end(), at.key) == keys_.end()) return nullptr;
  // The slot's kind must fit the value: index -1 on a list, or a position on a single name, gives
  // null just as an index past the end does.
  if (at.index < 0) return std::get_if<std::string>(v);
  auto* list = std::get_if<StrList>(v);
  return list && at.index < static_cast<int64_t>(list->size()) ? &(*list)[static_cast<std::size_t>(at.index)] : nullptr;
}

bool Rewriter::Operands::names(const OperandSlot& at, std::string_view producer) const {
  const std::string* held = entry(at);
  return held && *held == producer;
}

std::vector<OperandSlot> Rewriter::Operands::naming(const std::string& producer) {
  const auto it = at_.find(producer);
  if (it == at_.end()) return {};
  // set does not take a slot out of the old producer's list, so outdated slots are weeded out
  // here, when that producer is next asked for.
  std::erase_if(it->second, [&](const OperandSlot& at) { return !names(at, producer); });
  std::vector<OperandSlot> found = it->second;
  // Ranks by the key's place in the op's operand list rather than by spelling. Sorting also brings
  // equal slots together for unique: a slot changed from a to b and back to a is filed under `a`
  // twice.
  auto rank = [&](const OperandSlot& at) {
    return std::pair(std::find(keys_.begin(), keys_.end(), at.key) - keys_.begin(), at.index);
  };
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void Rewriter::Operands::set(const OperandSlot& at, const std::string& producer) {
  std::string* held = entry(at);
  if (!held) throw ValueError("'" + reader_ + "' has no operand " + at.key + "[" + std::to_string(at.index) + "]");
  if (!rw_.graph_.has_node(producer)) throw KeyError(producer);
  if (*held == producer) return;
  const std::string old = std::exchange(*held, producer);
  rw_.touch(reader_);
  // The count stands in for reading all operands again: the edge goes when the last reference
  // does. With `a` named in two slots, changing one leaves a count of 1 and the edge in place.
  if (--count_[old] == 0 && rw_.graph_.has_edge(old, reader_)) {
    rw_.graph_.remove_edge(old, reader_);
    rw_.touch(old);
  }
  ++count_[producer];
  at_[producer].push_back(at);
  rw_.add_edge(producer, reader_);
}

int Rewriter::replace_operand(const std::string& reader, const std::string& old_producer,
                              const std::string& new_producer) {
  NodeData& d = graph_.node(reader);
  if (!graph_.has_node(new_producer)) throw KeyError(new_producer);
  if (old_producer == new_producer) return 0;
  const std::string* op = op_of(d);
  const std::string op_name = op ? *op : std::string();
  int changed = 0;
  for (auto& [key, v] : d) {
    if (!is_operand_key(op_name, key)) continue;
    if (auto* s = std::get_if<std::string>(&v); s && *s == old_producer) {
      *s = new_producer;
      ++changed;
    } else if (auto* l = std::get_if<StrList>(&v)) {
      for (auto& e : *l)
        if (e == old_producer) {
          e = new_producer;
          ++changed;
        }
    }
  }
  if (changed) {
    touch(reader);
    // Runs once after all references are rewritten; any earlier, a reference still waiting its
    // turn would keep the old edge alive.
    drop_edge_if_unnamed(old_producer, reader);
    add_edge(new_producer, reader);
  }
  return changed;
}

void Rewriter::remove_operand(const std::string& reader, std::string_view key) {
  NodeData& d = graph_.node(reader);
  // An absent key returns before the key is checked, so asking for a key that is no operand of the
  // op throws just when the node holds it.
  if (!d.contains(key)) return;
  check_operand_key(reader, key);
  const StrList old = names_under(d, key);
  d.erase(key);
  touch(reader);
  for (const auto& o : old) drop_edge_if_unnamed(o, reader);
}

void Rewriter::strip_to(const std::string& name, std::string_view op, std::initializer_list<std::string_view> keep) {
  const NodeData& d = graph_.node(name);
  const std::string old_op = d.op();
  // Keys are gathered first because erasing them while walking the map would disturb the walk.
  std::vector<std::string> drop;
  for (const auto& [key, v] : d)
    if (key != "op" && std::find(keep.begin(), keep.end(), key) == keep.end()) drop.push_back(key);
  for (const auto& key : drop) {
    // Each kind of key has its own way out, and which kind it is depends on the old op. That is
    // why the op is changed last: under the new op, remove_operand could refuse a key that it has
    // to remove.
    if (is_operand_key(old_op, key)) remove_operand(name, key);
    else if (is_quant_key(key)) erase_quant_key(name, key);
    else erase_attr(name, key);
  }
  // change_op refuses a node with an in-edge whose producer the new op does not name, so leftover
  // edges must go first. An operand key listed in `keep` holds on to its edge and brings about
  // that refusal unless the new op reads it too.
  remove_unnamed_edges(name);
  change_op(name, op);
}

int Rewriter::remove_unnamed_edges(const std::string& reader) {
  const auto names = operand_names(graph_, reader);
  int removed = 0;
  for (const auto& p : graph_.predecessors(reader))
    if (!contains(names, p)) {
      graph_.remove_edge(p, reader);
      touch_readers(p);
      touch(reader);
      ++removed;
    }
  return removed;
}

void Rewriter::rewire_out_edges(const std::string& previous, const std::string& next) {
  for (const auto& [p, consumer] : graph_.out_edges(previous)) {
    // A consumer that already reads `next` keeps its existing edge in its old place. One that
    // names `previous` several times has a single edge here, and rename_references changes all
    // those names in one go.
    add_edge(next, consumer);
    rename_references(graph_.node(consumer), previous, next);
    graph_.remove_edge(previous, consumer);
    touch_readers(previous);
    touch(consumer);
  }
}

// ---- New nodes ----

std::string Rewriter::fresh_name(std::string_view hint) {
  auto taken = [&](const std::string& n) {
    // given_ covers names handed out that have not become nodes yet; without it two calls in a row
    // could return the same name.
    return graph_.has_node(n) || (tensors_ && tensors_->contains(n)) || given_.count(n);
  };
  std::string name(hint);
  if (taken(name)) {
    // The counter belongs to the hint and persists: if "w" is taken, the first call gives "w_1"
    // and the next starts its search at "w_2".
    int64_t& k = next_suffix_[name];
    std::string candidate;
    do candidate = name + "_" + std::to_string(++k);
    while (taken(candidate));
    name = std::move(candidate);
  }
  given_.insert(name);
  return name;
}

std::string Rewriter::add_constant(std::string_view hint, Tensor value, NodeData extra) {
  std::string name = fresh_name(hint);
  NodeData d;
  d.set("op", std::string("constant"));
  d.set("datatype", value.dtype());
  d.set("output_shape", IntList(value.shape().begin(), value.shape().end()));
  d.update(extra);
  if (!tensors_) d.set("np_tensor", value);
  // The node first: a graph whose budget allows no more nodes refuses it before anything changed.
  graph_.add_node(name, std::move(d));
  if (tensors_) tensors_->set(name, std::move(value));
  touch(name);
  return name;
}

const NodeData& Rewriter::add_node(const std::string& name, NodeData data) {
  if (graph_.has_node(name)) throw ValueError("node '" + name + "' exists already");
  std::vector<std::string> producers;
  // For an op in the vocabulary all names are collected and checked before the node exists, so a
  // node naming itself is refused as missing. For another op, names that match no node are passed
  // over as plain text.
  visit_refs(graph_, data, [&](std::string_view, const std::string& n) { producers.push_back(n); });
  for (const auto& p : producers)
    if (!graph_.has_node(p)) throw KeyError(p);
  NodeData& d = graph_.add_node(name, std::move(data));
  touch(name);
  for (const auto& p : producers) add_edge(p, name);
  return d;
}

// ---- Fusion and removal ----

bool Rewriter::can_fuse(std::string_view keep, std::string_view absorb) const {
  if (keep == absorb || is_graph_output(keep) || erased(keep) || erased(absorb)) return false;
  const auto readers = graph_.successors(keep);
  return readers.size() == 1 && readers[0] == absorb;
}

void Rewriter::fuse_into(const std::string& keep, const std::string& absorb, bool record) {
  if (is_graph_output(keep))
    throw ValueError("cannot fuse '" + absorb + "' into graph output '" + keep + "'");
  // Called for its error alone: a missing `keep` must fail before anything is queued.
  graph_.node(keep);
  // Must come before the loop below, which asks whether all readers of a constant are queued,
  // `absorb` among them. A constant that also feeds a node not queued stays.
  erase(absorb);
  // A constant operand goes with its last reader: the readers erased before it in this round
  // still hold their edges until the commit.
  for (const auto& p : operand_names(graph_, absorb)) {
    if (p == keep || !graph_.has_node(p) || !is_constant(p) || is_graph_output(p)) continue;
    const auto readers = graph_.successors(p);
    if (std::all_of(readers.begin(), readers.end(), [&](const std::string& r) { return erased(r); })) erase(p);
  }
  if (record) record_relabel(absorb, keep);
  // Has to happen before commit, which throws if a consumer still reads the queued `absorb`. The
  // rename queued next can take absorb's name because commit removes nodes before it renames.
  rewire_out_edges(absorb, keep);
  if (is_graph_output(absorb)) renames_.emplace_back(keep, absorb);
}

void Rewriter::rename(const std::string& from, const std::string& to) { renames_.emplace_back(from, to); }
void Rewriter::record_relabel(const std::string& removed, const std::string& successor) {
  if (!relabeled_) return;
  // Index the entries made since the last call (all of them on the first): the first entry of a
  // name is the one that a later record replaces.
  for (; relabel_indexed_ < relabeled_->size(); ++relabel_indexed_)
    relabel_at_.try_emplace((*relabeled_)[relabel_indexed_].first, relabel_indexed_);
  // Positions are stored rather than pointers, as the list may grow and move. After a -> b,
  // recording a -> c files the first entry and turns it into a -> c; an entry added here is filed
  // by the next call.
  if (auto it = relabel_at_.find(removed); it != relabel_at_.end()) {
    std::string& held = (*relabeled_)[it->second].second;
    if (held == successor) return;
    held = successor;
  } else {
    relabeled_->emplace_back(removed, successor);
  }
  changed_ = true;
}

void Rewriter::erase(const std::string& name) {
  // The set answers erased and stops duplicates, while the vector keeps the order in which nodes
  // were queued.
  if (queued_.insert(name).second) erase_queue_.push_back(name);
}

bool Rewriter::erased(std::string_view name) const { return queued_.find(name) != queued_.end(); }

void Rewriter::commit() {
  check_interrupt();
  std::vector<std::string> queue;
  // Both removal queues are emptied into locals up front, so they are clear even when the check
  // below throws. The renames are cleared separately on that path.
  queue.swap(erase_queue_);
  std::unordered_set<std::string, StringHash, std::equal_to<>> queued;
  queued.swap(queued_);
  // A node goes together with its readers or not at all: a reader left behind would name a node
  // that is gone.
  for (const auto& n : queue) {
    if (!graph_.has_node(n)) continue;
    for (const auto& c : graph_.successors(n))
      if (!queued.count(c)) {
        renames_.clear();
        throw ValueError("cannot remove '" + n + "': '" + c + "' still reads it");
      }
  }
  // The neighbours are recorded before remove_nodes, while their edges can still be followed.
  // Without a record, marking the change is enough.
  for (const auto& n : queue) {
    if (!graph_.has_node(n)) continue;
    touch(n);
    if (!touched_) continue;
    for (auto& p : graph_.predecessors(n)) touch_readers(p);
    for (auto& c : graph_.successors(n)) touch(c);
  }
  graph_.remove_nodes(queue);
  if (renames_.empty()) return;
  NamePairs renames;
  renames.swap(renames_);
  graph_.relabel(renames);
  // The renames are applied at once, a later one of the same name winning (Graph::relabel).
  const auto follow = [&](StrList& names) {
    for (auto& in : names) {
      // Each name is looked up once, so with the renames a -> b and b -> c an input `a` becomes
      // `b`, not `c`. The graph outputs are not followed: a fusion's rename gives the survivor a
      // name they already hold.
      auto it = std::find_if(renames.rbegin(), renames.rend(), [&](const auto& r) { return r.first == in; });
      if (it != renames.rend()) in = it->second;
    }
  };
  if (inputs_) follow(*inputs_);
  for (StrList* names : followers_) follow(*names);
  for (const auto& [from, to] : renames) {
    if (from == to) continue;
    touch(from);
    // After the relabel the consumers are found under the new name, but their attributes still
    // hold the old one and are rewritten here.
    if (!graph_.has_node(to)) continue;
    touch(to);
    for (const auto& c : graph_.successors(to)) rename_references(graph_.node(c), from, to);
  }
}

}  // namespace oxa
