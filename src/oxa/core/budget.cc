/*
 * Keeps the account of the bytes one conversion may spend. A shape becomes a byte count in
 * value_bytes, and require takes that count from what is left or throws ValueError. require_nodes
 * pays for a parsed model's nodes ahead and leaves a credit, which charge_node uses up before it
 * takes more bytes. HeldCharge gives its bytes back when it ends; the other charges here stay
 * taken.
 */
#include "oxa/core/budget.h"

#include <algorithm>
#include <string>

#include "oxa/core/errors.h"
#include "oxa/core/graph.h"

namespace oxa {

int64_t value_bytes(const IntList& shape, DType dt) {
  // Negative extents are looked for before zeros, so {0, -1} is refused and not counted as an
  // empty value.
  if (std::any_of(shape.begin(), shape.end(), [](int64_t e) { return e < 0; })) return -1;
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  int64_t bytes = std::max<int64_t>(static_cast<int64_t>(dtype_size(dt)), 1);
  for (int64_t e : shape) {
    // Dividing the limit keeps the product from overflowing, and the return above keeps e from
    // being 0. For 4-byte elements and e = 2^29 the quotient is 3, so 4 is refused.
    if (bytes > kMaxValueBytes / e) return -1;
    bytes *= e;
  }
  return bytes;
}

// The clamp to 2^40 keeps the products below within int64_t. Members are initialised in the order
// the class declares them: size_ reads model_bytes_, and left_ reads size_.
ValueBudget::ValueBudget(int64_t model_bytes)
    : model_bytes_(std::clamp<int64_t>(model_bytes, 0, int64_t{1} << 40)),
      size_(kBudgetFactor * model_bytes_ + kBudgetAllowance),
      left_(size_),
      work_left_(kWorkPerByte * model_bytes_ + kWorkAllowance) {}

void HeldBytes::add(const Tensor& t) {
  std::size_t& bytes = held_[t.raw()];
  // Views that start at one byte may differ in length; the longest counts.
  bytes = std::max(bytes, t.nbytes());
}

int64_t HeldBytes::total() const {
  int64_t bytes = 0;
  for (const auto& [at, n] : held_) bytes += static_cast<int64_t>(n);
  return bytes;
}

std::shared_ptr<ValueBudget> ValueBudget::for_values(const TensorDict& values) {
  // Values that view one buffer (many tensors of a model on one blob) hold its bytes once.
  HeldBytes held;
  values.for_each([&](const std::string&, const Tensor& t) { held.add(t); });
  return std::make_shared<ValueBudget>(held.total());
}

void ValueBudget::require(const IntList& shape, DType dt, std::string_view what) {
  const std::string shown = shape_text(shape);
  // Checked apart because value_bytes gives -1 both for a negative extent and for a value too
  // large.
  for (int64_t e : shape)
    if (e < 0) throw ValueError(std::string(what) + " has a negative extent in its shape " + shown);
  const int64_t bytes = value_bytes(shape, dt);
  if (bytes < 0) throw ValueError(std::string(what) + " of shape " + shown + " is too large");
  require(bytes, std::string(what) + " of shape " + shown);
}

void ValueBudget::require(int64_t bytes, std::string_view what) {
  if (take(bytes)) return;
  if (bytes < 0) throw ValueError(std::string(what) + " would be larger than 2 GiB");
  throw ValueError(std::string(what) + " would pass the conversion's memory budget (" + std::to_string(left_) +
                   " of " + std::to_string(size_) + " bytes left, " + std::to_string(bytes) + " asked)");
}

void ValueBudget::require_nodes(int64_t nodes, int64_t operands) {
  const int64_t n = std::clamp<int64_t>(nodes, 0, int64_t{1} << 40);
  const int64_t k = std::clamp<int64_t>(operands, 0, int64_t{1} << 40);
  // 1,000 nodes with 2,000 operands cost 1,000 * 1,408 + 2,000 * 128 = 1,664,000 bytes.
  const int64_t graph = n * (kParsedNodeBytes + kNodeBytes) + k * kOperandBytes;
  const std::string what =
      "the graph of the model's " + std::to_string(n) + " nodes and " + std::to_string(k) + " operands";
  // Asked with the file, which is taken when it is written; the graph alone is taken now.
  const int64_t file = kFileBytes + n * kLayerFileBytes + model_bytes_;
  try {
    // This call is reached when the sum is more than is left, so it throws and takes nothing.
    if (graph + file > left_) require(graph + file, what);
    require(graph, what);
  } catch (ValueError& e) {
    e.add_note(nodes_note());
    throw;
  }
  // Just the graph's share becomes credit; the parsed form's share and the operands' are spent for
  // good.
  node_credit_ += n * kNodeBytes;
}

void ValueBudget::charge_node(int64_t count, std::string_view node) {
  if (node_credit_ >= kNodeBytes) {
    node_credit_ -= kNodeBytes;
    return;
  }
  try {
    require(kNodeBytes, "the graph's " + std::to_string(count) + " nodes (the last one added: '" + std::string(node) + "')");
  } catch (ValueError& e) {
    e.add_note(nodes_note());
    throw;
  }
}

std::string ValueBudget::nodes_note() const {
  return "What limits it is the count of nodes for the model's size: a conversion may spend 4 times the model's "
         "bytes and 128 MiB besides (" + std::to_string(size_) + " bytes for a model of " +
         std::to_string(model_bytes_) + " bytes), and each node it holds takes about 1 KB of that, beside the parsed "
         "model and the file it writes; the nodes the conversion adds count as the model's own do (the ONNX layout "
         "step puts transposes around each node it moves to NHWC, and takes most of them out again later). A model "
         "of more nodes than its size allows converts in parts: cut it with subgraph_names (TFLite and ONNX models) "
         "and convert each part alone.";
}

HeldCharge::HeldCharge(std::shared_ptr<ValueBudget> budget, int64_t bytes, std::string_view what)
    : budget_(std::move(budget)) {
  // bytes_ is set after require has passed, so a refused charge has nothing to give back.
  budget_->require(bytes, what);
  bytes_ = bytes;
}

HeldCharge& HeldCharge::operator=(HeldCharge&& o) noexcept {
  if (this != &o) {
    // The old charge must go back to its own budget before budget_ is replaced.
    release();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void HeldCharge::release() {
  if (budget_ && bytes_ > 0) budget_->left_ = std::min(budget_->size_, budget_->left_ + bytes_);
  bytes_ = 0;
}

}  // namespace oxa
