// Reading node attributes the way the layer writers need them: integer lists that may arrive as
// lists of floats or numpy arrays, values with an integer or truth form, and numbers that arrive
// wrapped in a 0-d array. Used by the writers_*.cc files only.
#pragma once

#include <cstdint>
#include <string_view>

#include <vector>

#include "oxa/core/node_data.h"
#include "oxa/export/layer.h"

namespace oxa {

// The list under `key` as integers: an int list, a float list (truncated toward zero), a numpy
// array of numbers (flattened), or a list of pairs is refused. KeyError when absent, TypeError
// for a value without a list form, ValueError for a float that has no integer value.
IntList int_list(const NodeData& node, std::string_view key);

// The integer form of a value: an int, a bool, a float (truncated toward zero), a one-element
// numeric array or the text of an integer. `key` names the value in messages.
int64_t int_value(const Value& v, std::string_view key);

// The truth value, as Python's bool() gives it (an array of more than one element has none:
// ValueError).
bool truth_value(const Value& v, std::string_view key);

// A 0-d numeric array as the plain number it holds (bool, int or float); anything else unchanged.
Value plain_scalar(const Value& v);

// The layer numbers of the nodes listed under `key` (an ordered list of names), in list order;
// KeyError for the key or for the first name without a layer.
std::vector<uint32_t> operand_list(const WriterArgs& a, std::string_view key);

// A parameter tensor that carries a list of integers in its Shape and has no data.
uint32_t list_param(ModelBuilder& b, std::string_view name, const IntList& values);

// True when the node has `key` holding something other than None.
bool has_value(const NodeData& node, std::string_view key);

}  // namespace oxa
