// The structural passes' reference: a float64 evaluator of what a tiny graph computes (filters
// stored in panels read back in logical order, quantised constants at their real values, quantise
// and dequantise nodes as the identity on real values), the check that a pass keeps a graph's
// outputs on a random input, and two small convolution graphs. The case-table test that runs one
// row (PassCase, pass_net.h) is defined in pass_eval.cc.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pass_net.h"

namespace oxa::testing_support {

// Evaluates every node reachable from the inputs; `feeds` gives the external inputs' values.
// `turned_kernels`: transpose_conv filters hold their kernels turned by half a turn.
std::map<std::string, Tensor> evaluate(const Net& n, const std::map<std::string, Tensor>& feeds,
                                       bool turned_kernels = false);

// Runs `pass` on the net and checks, as `compare` says, that every output computes what it
// computed before, on a random input. `changed`, when given, receives the pass's answer to
// whether it changed anything.
void expect_same_outputs(Net& n, std::string_view pass, const Compare& compare = {}, bool* changed = nullptr);

// Since the step counts were last reset, a try of the step `key` declined with `condition` alone
// failing, and none with another alone.
void expect_decided_by(std::string_view key, std::string_view condition);

// x -> conv(w [1,1,2,3], b) -> [tail]
void conv_net(Net& n, const char* bias = "b");
// x -> depthwise conv(w [3,3,3,1], b) with one pixel of padding
void depthwise_net(Net& n);

}  // namespace oxa::testing_support
