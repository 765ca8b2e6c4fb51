// Graph operations at 1,000 / 10,000 / 100,000 nodes, with the fitted growth (Big-O) of each.
//
// The graphs look like imported models: a chain of operators, each also reading a constant and,
// every eighth node, an earlier operator (a skip connection), so about 2.1 edges per node. Two
// passes run on chains of n operators: one that the fixpoint driver runs (a chain of reshapes,
// each removed in turn) and one single sweep that rewrites every node, its yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <utility>
#include <vector>

#include "oxa/core/graph.h"
#include "oxa/passes/passes.h"

namespace {

std::string op_name(int i) { return "model/block_" + std::to_string(i) + "/op"; }

// n nodes: n/2 operators in a chain, each with its own constant; every eighth operator also
// reads the operator four places back.
std::unique_ptr<oxa::Graph> model_like_graph(int n) {
  auto g = std::make_unique<oxa::Graph>();
  const int ops = n / 2;
  for (int i = 0; i < ops; ++i) {
    const std::string op = op_name(i), w = op + "/weights";
    g->add_node(w).set("op", std::string("constant"));
    g->add_node(op).set("op", std::string("conv"));
    g->add_edge(w, op);
    if (i > 0) g->add_edge(op_name(i - 1), op);
    if (i >= 4 && i % 8 == 0) g->add_edge(op_name(i - 4), op);
  }
  return g;
}

void BM_topological_sort(benchmark::State& state) {
  auto g = model_like_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g->topological_sort());
  state.SetComplexityN(state.range(0));
}

// Renames every operator once (the exporter's relabel of all nodes to their output names).
void BM_relabel_all(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, std::string>> there, back;
  for (int i = 0; i < n / 2; ++i) {
    there.emplace_back(op_name(i), op_name(i) + ":0");
    back.emplace_back(op_name(i) + ":0", op_name(i));
  }
  auto g = model_like_graph(n);
  bool forward = true;
  for (auto _ : state) {
    g->relabel(forward ? there : back);
    forward = !forward;
  }
  state.SetComplexityN(n);
}

// One relabel of a single node in a large graph (what a pass renaming one node pays).
void BM_relabel_one(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto g = model_like_graph(n);
  const std::string a = op_name(n / 4), b = a + "_renamed";
  bool forward = true;
  for (auto _ : state) {
    if (forward) g->relabel(a, b); else g->relabel(b, a);
    forward = !forward;
  }
  state.SetComplexityN(n);
}

// Ancestors of the last operator: the whole graph is reached backwards.
void BM_ancestors(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto g = model_like_graph(n);
  const std::string last = op_name(n / 2 - 1);
  for (auto _ : state) benchmark::DoNotOptimize(g->ancestors(last));
  state.SetComplexityN(n);
}

// Reverse reachability query: does the first operator reach the last one.
void BM_has_path(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto g = model_like_graph(n);
  const std::string first = op_name(0), last = op_name(n / 2 - 1);
  for (auto _ : state) benchmark::DoNotOptimize(g->has_path(first, last));
  state.SetComplexityN(n);
}

// A graph input followed by a chain of n operators of `op` (each reading the one before under
// "input"), the last one the graph output; or, as a fan, n / 2 pairs of them that each read the
// input, the second of each pair reading the first and a graph output.
struct Chain {
  oxa::Graph graph;
  oxa::TensorDict tensors;
  std::vector<std::string> inputs{"x"}, outputs;
  std::vector<std::pair<std::string, std::string>> relabeled;
  oxa::passes::PassOptions options;

  Chain(int n, const std::string& op, bool fan = false) {
    const oxa::IntList shape{1, 8, 8, 4};
    graph.add_node("x", {{"op", std::string("external")}, {"output_shape", shape}});
    std::string prev = "x";
    for (int i = 0; i < n; ++i) {
      if (fan && i % 2 == 0) {
        if (i > 0) outputs.push_back(prev);
        prev = "x";
      }
      std::string name = op_name(i);
      oxa::NodeData d{{"op", op}, {"input", prev}, {"output_shape", shape}};
      if (op == "transpose") d.set("axes", oxa::IntList{0, 1, 2, 3});
      graph.add_node(name, std::move(d));
      graph.add_edge(prev, name);
      prev = std::move(name);
    }
    outputs.push_back(prev);
  }
  oxa::passes::PassContext context() { return {graph, tensors, inputs, outputs, relabeled, options}; }
};

// Times `pass` on a fresh chain of n nodes of `op` for each iteration (building and freeing the
// chain untimed); `nodes_left` is how many nodes the pass leaves.
void time_pass_on_chain(benchmark::State& state, const std::string& op, bool (*pass)(oxa::passes::PassContext&),
                        std::size_t nodes_left, bool fan = false) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto chain = std::make_unique<Chain>(n, op, fan);
    auto ctx = chain->context();
    state.ResumeTiming();
    pass(ctx);
    state.PauseTiming();
    if (chain->graph.size() != nodes_left) state.SkipWithError("the pass left another number of nodes");
    chain.reset();
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}

// remove_additional_reshape on a chain of n reshapes: every reshape but the last goes, one change
// at a time, through the fixpoint driver.
void BM_fixpoint_reshape_chain(benchmark::State& state) {
  time_pass_on_chain(state, "reshape", oxa::passes::remove_additional_reshape_optimization, 2);
}

// remove_additional_reshape on a fan of n / 2 pairs of reshapes: the first of each pair goes, the
// second moving onto the input, which gains a reader at each change (and none of its readers is
// tried again for it).
void BM_fixpoint_reshape_fan(benchmark::State& state) {
  time_pass_on_chain(state, "reshape", oxa::passes::remove_additional_reshape_optimization,
                     static_cast<std::size_t>(state.range(0)) / 2 + 1, true);
}

// replace_transpose_reshape on a chain of n transposes that keep the element order: one sweep
// that rewrites every node (each becomes a reshape).
void BM_single_sweep_chain(benchmark::State& state) {
  time_pass_on_chain(state, "transpose", oxa::passes::replace_transpose_reshape_optimization,
                     static_cast<std::size_t>(state.range(0)) + 1);
}

void BM_build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(model_like_graph(static_cast<int>(state.range(0))));
  state.SetComplexityN(state.range(0));
}

}  // namespace

// Sizes 1,000 / 10,000 / 100,000; OXA_GRAPH_BENCH_MAX=1000000 adds larger ones (to tell cache
// effects from algorithmic growth), and OXA_GRAPH_BENCH_STEP=2 doubles the size from one case to
// the next instead (1,000 to 64,000 under the default maximum).
int main(int argc, char** argv) {
  // Keep freed memory in the process: otherwise glibc hands the heap top back to the kernel after
  // every iteration and the next one pays page faults for it again, which at 100,000 nodes costs
  // more than the operation itself and is not what these cases measure.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  long max_n = 100000;
  if (const char* env = std::getenv("OXA_GRAPH_BENCH_MAX")) max_n = std::max(max_n, std::atol(env));
  long step = 10;
  if (const char* env = std::getenv("OXA_GRAPH_BENCH_STEP")) step = std::max(2L, std::atol(env));
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"build", BM_build},       {"topological_sort", BM_topological_sort},
      {"relabel_all", BM_relabel_all}, {"relabel_one", BM_relabel_one},
      {"ancestors", BM_ancestors}, {"has_path", BM_has_path},
      {"fixpoint_reshape_chain", BM_fixpoint_reshape_chain}, {"fixpoint_reshape_fan", BM_fixpoint_reshape_fan},
      {"single_sweep_chain", BM_single_sweep_chain},
  };
  for (const auto& [name, fn] : cases) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (long n = 1000; n <= max_n; n *= step) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->Complexity();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
