// Splitting of filters and biases that several convolutions read, so that the folds into one
// convolution's weights never change another's.
#include <algorithm>

#include "oxa/core/folds.h"
#include "oxa/passes/passes.h"
#include "oxa/passes/toolkit.h"

namespace oxa::passes {

namespace {

// The constants under `key` of the convolutions that more than one node reads, in walk order.
std::vector<std::string> shared_constants(const Rewriter& rw, std::string_view key) {
  std::vector<std::string> shared;
  for (const auto& name : rw.graph().nodes_with_op({"conv"})) {
    const NodeData& d = rw.graph().node(name);
    auto c = name_under(d, key);  // a bias held as the number 0 names nothing
    if (!c || !rw.graph().has_node(*c) || rw.single_consumer(*c)) continue;
    if (std::find(shared.begin(), shared.end(), *c) == shared.end()) shared.push_back(*c);
  }
  return shared;
}

// The quantised bias of convolution `conv` re-quantised from the shared bias's scale to `scale`
// (input scale times filter scale), saturated to int32.
Tensor requantised_bias(const Rewriter& rw, const std::string& bias, const Tensor& scale, const Tensor& zero) {
  const Tensor real = Tensor::from_vector<double>(real_values(rw, bias), rw.value(bias).shape());
  return folds::quantize(real, scale, zero, 0, DType::Int32);
}

// Copies `shared` for each of its readers after the first; with `bias` (the bias step) the copies
// of a quantised bias are re-quantised to their convolution's scale. Nothing changes when a copy
// would lack what it needs; a reader that is no convolution ends the pass (false: the rest stay
// shared).
template <steps::Key K, bool bias>
bool split(Rewriter& rw, ValueBudget& budget, const std::string& shared, std::string_view key) {
  const Graph& g = rw.graph();
  const NodeData& s = g.node(shared);
  const auto readers = rw.consumers(shared);
  // match and check
  steps::Try<K> t;
  const bool convs = t.check("conv_readers", std::all_of(readers.begin(), readers.end(), [&](const std::string& c) {
    return g.node(c).op() == "conv";
  }));
  const bool constant = t.check("constant", rw.is_constant(shared) && rw.has_value(shared));
  const bool quantised = s.contains("quant_scale") && s.contains("zero_point");
  if constexpr (bias) {
    // Each copy's scale is its convolution's input scale times its filter scale.
    t.check("quantised_operands", !quantised || std::all_of(readers.begin() + 1, readers.end(), [&](const std::string& c) {
      auto in = name_under(g.node(c), "input"), f = name_under(g.node(c), "filter");
      return in && f && g.has_node(*in) && g.has_node(*f) && quant_param(g.node(*in), "quant_scale") &&
             quant_param(g.node(*f), "quant_scale");
    }));
  }
  // The copies (a re-quantised bias passes through its real values); without room for them the
  // constant stays shared, and the folds leave it as it is.
  // (a computed constant counts as its node declares it)
  int64_t all = 0;
  const Value* declared = s.find("output_shape");
  if (constant || (declared && std::holds_alternative<IntList>(*declared))) {
    const Shape shape = constant ? rw.value(shared).shape()
                                 : Shape(std::get<IntList>(*declared).begin(), std::get<IntList>(*declared).end());
    const DType dtype = constant ? rw.value(shared).dtype() : datatype_of(s).value_or(DType::Float32);
    const int64_t copy = value_bytes(shape, quantised && bias ? DType::Float64 : dtype);
    const bool fits = copy >= 0 && !__builtin_mul_overflow(static_cast<int64_t>(readers.size()) - 1, copy, &all);
    t.check("within_budget", fits && budget.allows(all));
  }
  if (!t.require("conv_readers", convs)) return convs;
  budget.take(all);
  struct Copy {
    std::string reader;
    NodeData data;
    Tensor value;
  };
  std::vector<Copy> copies;
  for (std::size_t i = 1; i < readers.size(); ++i) {
    const std::string& c = readers[i];
    NodeData d{{"op", std::string("constant")}, {"output_shape", s.at("output_shape")}};
    if (const Value* dt = s.find("datatype")) d.set("datatype", *dt);
    // (a filter stored in panels is copied in its panels, and read so)
    if (const Value* p = s.find("panel")) d.set("panel", *p);
    Tensor value = rw.value(shared).clone();
    if (quantised) {
      copy_quantisation(s, d);
      if (bias) {
        // (re-quantised to the scale of its convolution's input and filter)
        Tensor scale = bias_scale(rw, c, "input", "filter");
        value = requantised_bias(rw, shared, scale, *quant_param(s, "zero_point"));
        set_quant_scale(d, scale);
      }
    }
    copies.push_back({c, std::move(d), std::move(value)});
  }
  // rewrite
  int64_t counter = 1;
  for (auto& copy : copies) {
    std::string name;
    do name = shared + "_copy" + std::to_string(counter++);
    while (g.has_node(name) || rw.erased(name));
    rw.add_node(name, std::move(copy.data));
    rw.set_value(name, std::move(copy.value));
    rw.set_operand(copy.reader, key, name);
  }
  t.fired();
  return true;
}

template <steps::Key K, bool bias>
bool split_pass(PassContext& ctx, std::string_view key) {
  Rewriter rw = ctx.rewriter();
  for (const auto& shared : shared_constants(rw, key))
    if (!split<K, bias>(rw, budget(ctx), shared, key)) break;  // the rest stay shared
  rw.commit();
  return rw.changed();
}

}  // namespace

bool shared_filter_split_optimization(PassContext& ctx) {
  return split_pass<"pipeline:shared_filter_split_optimization", false>(ctx, "filter");
}
bool shared_bias_split_optimization(PassContext& ctx) {
  return split_pass<"pipeline:shared_bias_split_optimization", true>(ctx, "bias");
}

}  // namespace oxa::passes
