// Block placement: given the steps of a plan (for each step of execution, the layers whose
// outputs are live, held as each layer's span of steps) and each layer's block count, a first
// block for every layer such that layers live in the same step never share a block. Two heuristics: the greedy one fills each step's
// free ranges from the lowest block up, each with the largest waiting layer that fits; the
// largest-first one places the layers largest first, each at the lowest start free in every step
// it is live in. The memory plan (memory_plan.h) runs them and keeps the smaller plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace oxa {

// A list of steps, each a list of layer indices, in one array rather than a vector per step.
class StepList {
 public:
  StepList() = default;
  explicit StepList(const std::vector<std::vector<int>>& steps);

  std::size_t size() const { return from_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const int> operator[](std::size_t i) const {
    return {layers_.data() + from_[i], layers_.data() + from_[i + 1]};
  }

  class iterator {
   public:
    iterator(const StepList* list, std::size_t i) : list_(list), i_(i) {}
    std::span<const int> operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const StepList* list_;
    std::size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // Building: the layers of a new last step one by one, then end_step.
  void push(int layer) { layers_.push_back(layer); }
  void end_step() { from_.push_back(layers_.size()); }
  void reserve(std::size_t steps, std::size_t layers) {
    from_.reserve(steps + 1);
    layers_.reserve(layers);
  }
  // Reverses the order of the steps; each keeps the order of its layers.
  void reverse_steps();

 private:
  std::vector<int> layers_;
  std::vector<std::size_t> from_{0};  // step i is layers_[from_[i] .. from_[i + 1])
};

// Start block of each placed layer, in placement order: (layer index, start).
using Placement = std::vector<std::pair<int, int64_t>>;

// The steps of a plan held as each layer's span of steps: layer l is live from step
// live[l].first to step live[l].second, both included. A graph's plan has a step per layer and
// every layer live in a span of them, so this holds what a StepList would in one entry per layer
// (a StepList of a graph with many outputs, each live to the last step, grows with the square).
struct Lifetimes {
  int steps = 0;
  std::vector<std::pair<int, int>> live;
  // The layers in the order the greedy heuristic meets them still unplaced: by first step, and
  // within a step in the order that step lists them (the step's own layer first, then the
  // layers kept live throughout, in the order they were asked for, then the others by index).
  std::vector<int> meet;
  // The same steps as a list: each step's live layers in the order `meet` gives them.
  StepList step_list() const;
};

// The two placement heuristics, over the steps given as lifetimes. `total_blocks` must be at
// least the sum of all block counts; a pass or iteration that cannot place a layer raises
// ValueError instead of looping or leaving the layer without memory. The greedy heuristic runs in
// about n log n for n layers. The largest-first one takes the lowest candidate start that fits the
// layer in every step it is live in, even when there is one candidate only (a candidate that does
// not fit would make two live layers share blocks); it compares each layer with the layers placed
// before it whose spans meet its own. A layer live in no step is not placed.
Placement greedy_step_map(const Lifetimes& steps, const std::vector<int64_t>& blocks, int64_t total_blocks);
Placement largest_first_map(const Lifetimes& steps, const std::vector<int64_t>& blocks, int64_t total_blocks);
// The same, given up (nothing) once its work passes `max_work` (-1: no limit): it compares each
// layer with every layer placed before it whose steps meet its own, which grows with the square
// of the layers on a graph whose layers stay live long.
std::optional<Placement> largest_first_map(const Lifetimes& steps, const std::vector<int64_t>& blocks,
                                           int64_t total_blocks, int64_t max_work);

// Steps given as lists of the layers 0 … n_layers - 1 live in each, as lifetimes: each layer is
// live from the first step that lists it to the last (held in a step between them that leaves it
// out, so that no layer takes its blocks while it waits to be read again), and `meet` holds the
// layers in the order the steps first list them. A layer no step lists is live in none.
Lifetimes lifetimes_of(const std::vector<std::vector<int>>& steps, std::size_t n_layers);

// Largest start + block count over a placement (0 when empty).
int64_t placement_size(const Placement& p, const std::vector<int64_t>& blocks);

}  // namespace oxa
