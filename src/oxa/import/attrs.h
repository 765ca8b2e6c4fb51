// Typed, checked reads of an operator's attributes. An importer first collects the attributes of
// one source operator into a NodeData (ONNX AttributeProto, NNEF arguments, IR attr map → Value),
// then reads them through an AttrReader: every read checks presence, kind and range, and its
// error names the node, the operator and the attribute. Nothing narrows silently.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include "oxa/core/node_data.h"

namespace oxa::importer {

// Enters attribute `key` of a source operator, of value `v`, into the map an AttrReader reads. One
// named as a key of a node's quantisation (kQuantKeys) is left out: no translator reads an
// operator's attribute of such a name, and a map holds those keys only as core/quantisation.h
// writes them.
void collect_attribute(NodeData& attrs, const std::string& key, Value v);

class AttrReader {
 public:
  // `attrs` must outlive the reader. `node` and `op` name what is being imported, for messages.
  AttrReader(const NodeData& attrs, std::string node, std::string op);

  bool has(std::string_view key) const { return attrs_.contains(key); }

  // Required reads: KeyError(key) when the attribute is absent (the message is the key itself).
  // A value of another kind is a ValueError "attribute '<key>' of node '<node>' (<op>) holds a
  // <kind>, not <wanted>". Integers are accepted as floats, bools as integers.
  int64_t get_int(std::string_view key) const;
  double get_float(std::string_view key) const;
  const std::string& get_str(std::string_view key) const;
  IntList get_ints(std::string_view key) const;
  FloatList get_floats(std::string_view key) const;
  const Tensor& get_tensor(std::string_view key) const;

  // Reads with a default for an absent attribute (a present one of another kind is still an
  // error).
  int64_t get_int(std::string_view key, int64_t fallback) const;
  double get_float(std::string_view key, double fallback) const;
  std::string get_str(std::string_view key, std::string_view fallback) const;
  IntList get_ints(std::string_view key, const IntList& fallback) const;
  FloatList get_floats(std::string_view key, const FloatList& fallback) const;

  // Range checks on a value read: ValueError "attribute '<key>' of node '<node>' (<op>) is <v>,
  // outside [lo, hi]" (or "…must be one of a, b" for choices). They return the value.
  int64_t in_range(std::string_view key, int64_t v, int64_t lo, int64_t hi) const;
  const IntList& in_range(std::string_view key, const IntList& v, int64_t lo, int64_t hi) const;
  const std::string& one_of(std::string_view key, const std::string& v,
                            std::initializer_list<std::string_view> choices) const;

  // "attribute '<key>' of node '<node>' (<op>)", for messages of the importer's own checks.
  std::string describe(std::string_view key) const;

 private:
  const Value& at(std::string_view key) const;
  [[noreturn]] void wrong_kind(std::string_view key, const Value& v, const char* wanted) const;

  const NodeData& attrs_;
  std::string node_;
  std::string op_;
};

}  // namespace oxa::importer
