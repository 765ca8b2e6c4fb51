// A tiny graph for pass tests: its tensors, inputs, outputs and relabeled names, builders for the
// nodes the passes meet, the context a pass rewrites, and the rows of case tables with their one
// parameterised test. Net::run runs one pass through the pipeline table, checks the result with
// validate_graph and gives the pass's answer to whether it changed anything.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/graph.h"
#include "oxa/driver/pipeline.h"
#include "oxa/rewrite/rewriter.h"
#include "oxa/rewrite/validate.h"
#include "graph_snapshot.h"

namespace oxa::testing_support {

using ::testing::IsEmpty;
using Names = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Doubles = std::vector<double>;

inline Tensor f32(Doubles v, Shape shape = {}) {
  if (shape.empty()) shape = {static_cast<int64_t>(v.size())};
  std::vector<float> f(v.begin(), v.end());
  return Tensor::from_vector<float>(f, shape);
}

inline Tensor random_f32(Shape shape, uint32_t seed, double lo = -1, double hi = 1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  Doubles v(static_cast<std::size_t>(shape_size(shape)));
  for (auto& e : v) e = dist(gen);
  return f32(v, shape);
}

inline std::string S(const char* s) { return s; }
inline IntList nhwc(int64_t h, int64_t w, int64_t c) { return {1, h, w, c}; }

// A tiny graph, its tensors, outputs and relabeled names, and the context a pass rewrites.
struct Net {
  Graph g;
  TensorDict t;
  StrList inputs{"x"}, outputs;
  Pairs relabeled;
  passes::PassOptions options;
  Rewriter rw{g, &t, outputs, &relabeled};

  Net& node(const std::string& name, NodeData d) {
    rw.add_node(name, std::move(d));
    return *this;
  }
  Net& input(const std::string& name, IntList shape) {
    return node(name, {{"op", S("external")}, {"output_shape", shape}, {"datatype", DType::Float32}});
  }
  Net& constant(const std::string& name, Tensor v, NodeData extra = {}) {
    NodeData d{{"op", S("constant")}, {"output_shape", IntList(v.shape().begin(), v.shape().end())},
               {"datatype", v.dtype()}};
    d.update(extra);
    t.set(name, std::move(v));
    return node(name, std::move(d));
  }
  // conv(input, filter w, bias b) of a [kh, kw, cin, cout] (or depthwise [kh, kw, c, 1]) filter.
  Net& conv(const std::string& name, const std::string& in, const std::string& w, const std::string& b,
            IntList out, int64_t groups = 1, NodeData extra = {}) {
    NodeData d{{"op", S("conv")}, {"input", in}, {"filter", w}, {"groups", groups}, {"output_shape", out},
               {"datatype", DType::Float32}, {"head", IntList{0, 0, 0, 0}}, {"tail", IntList{0, 0, 0, 0}},
               {"stride", IntList{1, 1, 1, 1}}, {"dilation", IntList{1, 1, 1, 1}}, {"activation", S("linear")}};
    if (!b.empty()) d.set("bias", b);
    d.update(extra);
    return node(name, std::move(d));
  }
  Net& binary(const std::string& name, const char* op, const std::string& x, const std::string& y, IntList out) {
    return node(name, {{"op", S(op)}, {"x", x}, {"y", y}, {"output_shape", out}, {"datatype", DType::Float32}});
  }
  Net& unary(const std::string& name, const char* op, const std::string& x, IntList out) {
    return node(name, {{"op", S(op)}, {"x", x}, {"output_shape", out}, {"datatype", DType::Float32}});
  }
  // batch_normalization of `in` with parameter constants name_mean, name_variance, …
  Net& bn(const std::string& name, const std::string& in, IntList out, int64_t c, uint32_t seed) {
    constant(name + "_mean", random_f32({c}, seed));
    constant(name + "_variance", random_f32({c}, seed + 1, 0.5, 2));
    constant(name + "_scale", random_f32({c}, seed + 2, 0.5, 2));
    constant(name + "_offset", random_f32({c}, seed + 3));
    constant(name + "_epsilon", f32({1e-3}));
    NodeData d{{"op", S("batch_normalization")}, {"input", in}, {"output_shape", out}, {"datatype", DType::Float32}};
    for (auto k : {"mean", "variance", "scale", "offset", "epsilon"}) d.set(k, name + "_" + k);
    return node(name, std::move(d));
  }

  // The budget the passes draw on; none: each run sizes one from the values.
  std::shared_ptr<ValueBudget> budget;
  // Gives the passes a budget of which only `bytes` are left.
  Net& budget_left(int64_t bytes) {
    budget = std::make_shared<ValueBudget>(0);
    budget->take(budget->left() - bytes);
    return *this;
  }

  passes::PassContext ctx() { return {g, t, inputs, outputs, relabeled, options, budget}; }
  bool run(std::string_view pass) {
    auto c = ctx();
    const bool changed = driver::run_pass(pass, c);
    EXPECT_THAT(validate_graph(g, outputs, &t), IsEmpty()) << pass;
    return changed;
  }
  const NodeData& at(const std::string& n) const { return g.node(n); }
  Doubles value(const std::string& n) const { return t.at(n).to_doubles(); }
  std::vector<std::string> ops() const {
    std::vector<std::string> v;
    g.for_each_node([&](const std::string& n, const NodeData& d) { v.push_back(n + ":" + d.op()); });
    return v;
  }
};

// How a row holds the graph's outputs to what they computed before the pass, on a random input.
struct Compare {
  double tol = 1e-4;        // relative to 1 + |value|; a re-quantisation moves values by a step
  bool same_names = true;   // the graph outputs keep their names (else output i is held to output i)
  bool values = true;       // false: the pass drops values by design (pruning, saturation); the
                            // graph must still evaluate, its outputs are not compared
  bool turned_kernels = false;  // after the pass, transpose_conv kernels are turned by half a turn
  bool evaluates = true;    // false: the fixture holds parameters no layer can compute with (a pass
                            // must refuse it), so only the graph is compared
};

// A row of a pass's case table: the tiny graph, whether the pass fires on it, what to check
// afterwards, what the pass prints and how the outputs are compared.
struct Case {
  const char* name;
  const char* pass;
  std::function<void(Net&)> build;
  bool fires;
  std::function<void(Net&)> check;  // after the pass (may be empty)
  std::string printed = {};
  Compare compare = {};
  // A row that fires runs its pass a second time: that run changes nothing more. false: the
  // pass turns a layout over by definition (a second run is a second turn), so the second run
  // must give back the graph the row built.
  bool settles = true;
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
inline std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// The one case-table test (pass_eval.cc): builds the row's graph, runs its pass and checks that
// the outputs compute what they did (pass_eval.h's evaluator), that a row which must not fire
// leaves the graph, its outputs and relabeled names exactly as they were, that one which fires
// changes something and that a second run of its pass changes nothing more (Case::settles),
// that the pass's answer to whether it changed anything agrees with what the graph shows on
// each run, what the pass printed, and validate_graph before and after.
class PassCase : public ::testing::TestWithParam<Case> {};

// Every row the executable's tables instantiate (filled as gtest registers them, before any test
// runs), for the check that each pipeline step has a row that fires and one that must not.
std::vector<const Case*>& all_rows();

// The rows of one table, for INSTANTIATE_TEST_SUITE_P: noted in all_rows() and handed to gtest.
template <std::size_t N>
auto rows(const Case (&table)[N]) {
  for (const Case& c : table) all_rows().push_back(&c);
  return ::testing::ValuesIn(table);
}

}  // namespace oxa::testing_support
