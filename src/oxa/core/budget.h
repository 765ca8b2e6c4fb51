// The memory one conversion may spend on the values it computes or generates: folds at import
// and in the passes, generated weights and variables, dilated filters, re-quantised and padded
// copies. One budget per conversion, shared by the importer and the pipeline, so that a few bytes
// of model cannot buy gigabytes of values however the work is split between them.
//
// The budget is kBudgetFactor times the model's size plus kBudgetAllowance, and it is only ever
// taken from (a value that is later dropped does not give its bytes back): it bounds the work of
// the conversion as well as its memory. A model holds at most 2 GiB, so the budget never passes
// 4 * 2 GiB + 128 MiB (about 8.1 GiB); a model under 1 MB gets at most 132 MiB.
//
// The graph is charged too: each node as the graph adds it (Graph::charge_nodes_to), the nodes of
// a parsed model in advance with their parsed form (require_nodes), so that no step that adds
// nodes (a layout step's transposes around every node) can hold more than the budget allows.
//
// The model file the exporter writes is charged too, before it is written: a value that many
// nodes share (views of one blob of the input) costs nothing until each of them writes it. That
// charge alone is given back when the export ends (HeldCharge): the file is the caller's then.
//
// Where the budget does not allow a value, a fold is not computed (its node stays for the runtime
// to compute); data that must exist (a generated weight, a variable without values) is a
// ValueError naming the node and the budget (require).
//
// Beside the bytes, the budget holds the conversion's fold work: the element operations of folds
// whose cost is not their result's size (a product that reads far more than it writes), charged
// before each is computed (take_work). It is kWorkPerByte operations per byte of model plus
// kWorkAllowance, only ever taken from, so that many folds that each stay small cannot add up to
// minutes; a fold it does not allow stays for the runtime, as above. Work has an account of its
// own so that it never takes the bytes the values and the file need.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "oxa/core/dtype.h"
#include "oxa/core/tensor.h"
#include "oxa/core/value.h"

namespace oxa {

class TensorDict;

// The largest value the converter computes or allocates: models keep their constants in buffers
// below 2 GiB, so a larger value can only come from a malformed shape.
inline constexpr int64_t kMaxValueBytes = (int64_t{1} << 31) - 1;

// The bytes of a value of `shape` (every extent known) and element type `dt` (at least one byte
// per element, so that string and object tensors count too); -1 when an extent is negative or
// the value would pass kMaxValueBytes.
int64_t value_bytes(const IntList& shape, DType dt);

// The bytes that a set of values holds, each buffer once however many values view it (the
// size of a model whose constants share data, which a budget is sized from).
class HeldBytes {
 public:
  void add(const Tensor& t);
  int64_t total() const;

 private:
  std::unordered_map<const std::byte*, std::size_t> held_;  // by first byte: the most viewed
};

inline constexpr int64_t kBudgetFactor = 4;
inline constexpr int64_t kBudgetAllowance = int64_t{128} << 20;
// Fold work: about a second of multiply-adds for any model, a few more per byte of a large one.
inline constexpr int64_t kWorkPerByte = 4;
inline constexpr int64_t kWorkAllowance = int64_t{1} << 30;

// What one node of the graph costs while the conversion holds it: its record, attribute map and
// names, its edges, and what the steps keep of it while they walk the graph (snapshots of the
// names, the names given out). Charged when the graph adds the node (Graph::charge_nodes_to,
// charge_node), however it is added: by a translator, an importer's clean-up step, a pass, a
// plug-in or the exporter. The nodes of a parsed model are charged in advance (require_nodes).
inline constexpr int64_t kNodeBytes = 1024;
// What one node of a model costs besides, parsed: its share of the parsed message and of the
// importer's tensor skeleton, charged when the model has been counted and before it is parsed
// (require_nodes), where a model of a few bytes per node could otherwise ask for gigabytes of graph
// (the ONNX and NNEF routes).
inline constexpr int64_t kParsedNodeBytes = 384;
// The same for each operand a node of the model names (its parsed name, its entry in the node's
// list, the copies a step makes of the list): a node may name millions.
inline constexpr int64_t kOperandBytes = 128;
// Measured (bench/run.py prints the figures): an ONNX chain of Relus peaks at about 1,530 bytes per
// node, charged 1,536; a chain of additions and products of one shared constant, around each of
// which the layout step adds two transposes, at about 3,600, charged 3,712.
// What the model file the exporter writes is charged beside its values and names: kFileBytes, and
// kLayerFileBytes for each layer (its table, shape and inputs).
inline constexpr int64_t kFileBytes = 4096;
inline constexpr int64_t kLayerFileBytes = 128;

class ValueBudget {
 public:
  // The budget of a model of `model_bytes` bytes (negative counts as 0).
  explicit ValueBudget(int64_t model_bytes);
  // A budget sized from the values a model holds: for a graph whose model is not known (built
  // by hand, or by an importer outside the core), the bytes of its values stand for the model
  // (values on one buffer count it once).
  static std::shared_ptr<ValueBudget> for_values(const TensorDict& values);

  // Takes `bytes` when that many are left, and says whether it did; a negative count (a value
  // value_bytes refuses) is never taken.
  bool take(int64_t bytes) {
    if (bytes < 0 || bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  // take(value_bytes(shape, dt)).
  bool take(const IntList& shape, DType dt) { return take(value_bytes(shape, dt)); }
  // Whether take would take them; takes nothing (a fold's condition, evaluated beside its others
  // before the fold takes its bytes).
  bool allows(int64_t bytes) const { return bytes >= 0 && bytes <= left_; }
  bool allows(const IntList& shape, DType dt) const { return allows(value_bytes(shape, dt)); }
  // take, else ValueError "<what> would pass the conversion's memory budget (<left> of <size>
  // bytes left, <bytes> asked)"; a negative count is "<what> would be larger than 2 GiB". For
  // data the conversion cannot do without; `what` names its node.
  void require(int64_t bytes, std::string_view what);
  // The same for a value of `shape` and `dt`, whose shape the messages show: ValueError "<what>
  // has a negative extent in its shape <shape>", "<what> of shape <shape> is too large" (past
  // kMaxValueBytes), or the refusal above for "<what> of shape <shape>".
  void require(const IntList& shape, DType dt, std::string_view what);

  // require(nodes * (kParsedNodeBytes + kNodeBytes) + operands * kOperandBytes) for the parsed
  // form and the graph of a model of `nodes` nodes that name `operands` operands in all:
  // ValueError "the graph of the model's <nodes> nodes and <operands> operands would pass the
  // conversion's memory budget (...)". What is left must hold the file the exporter will write
  // too (charged when it is written): kFileBytes, nodes * kLayerFileBytes, and the names and
  // values the model holds, which take no more than the model's bytes. So a model whose file
  // would not fit is refused here, not after the work. The graph's share is the charge of its
  // first `nodes` nodes (charge_node), taken in advance. Both refusals carry a note saying what
  // limits the nodes (their count for the model's size) and what a user can do.
  void require_nodes(int64_t nodes, int64_t operands);
  // Charges one node that a graph adds (Graph::charge_nodes_to): kNodeBytes, taken from what
  // require_nodes took in advance while that lasts, else from what is left. `count`: the graph's
  // nodes with this one, `node` its name. ValueError "the graph's <count> nodes (the last one
  // added: '<node>') would pass the conversion's memory budget (...)".
  void charge_node(int64_t count, std::string_view node);

  int64_t left() const { return left_; }
  int64_t size() const { return size_; }

  // Takes `ops` element operations of fold work when that many are left, and says whether it
  // did (a negative count is never taken). A fold it refuses is not computed.
  bool take_work(int64_t ops) {
    if (ops < 0 || ops > work_left_) return false;
    work_left_ -= ops;
    return true;
  }
  int64_t work_left() const { return work_left_; }

 private:
  friend class HeldCharge;
  // The note under a refusal of the graph's nodes (require_nodes, charge_node): what limits them
  // and what a user can do.
  std::string nodes_note() const;
  int64_t model_bytes_;
  int64_t size_;
  int64_t left_;
  int64_t work_left_;
  int64_t node_credit_ = 0;  // taken in advance for the nodes of the graph (require_nodes)
};

// Bytes required of a budget for as long as the charge is held, and given back when it ends: for
// memory that leaves the conversion when a step is done (the model file, handed to the caller once
// it is written), so that exporting the same graph again is charged for one file, not for every
// file written before.
class HeldCharge {
 public:
  HeldCharge() = default;
  // budget->require(bytes, what), held.
  HeldCharge(std::shared_ptr<ValueBudget> budget, int64_t bytes, std::string_view what);
  HeldCharge(HeldCharge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  HeldCharge& operator=(HeldCharge&& o) noexcept;
  HeldCharge(const HeldCharge&) = delete;
  HeldCharge& operator=(const HeldCharge&) = delete;
  ~HeldCharge() { release(); }

 private:
  void release();
  std::shared_ptr<ValueBudget> budget_;
  int64_t bytes_ = 0;
};

}  // namespace oxa
