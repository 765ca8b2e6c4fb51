// The keys that carry a node's quantisation, and copying or dropping them as one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "oxa/core/budget.h"
#include "oxa/core/node_data.h"

namespace oxa {

// ---- Writing a node's quantisation ----
//
// Every write of a node's quantisation keys (kQuantKeys, core/node_data.h) goes through the
// functions below (and the rewriter's, which call them): nothing else sets, carries, moves or
// clears them, and a NodeData refuses a write of one by any other way (NodeData::Key). A table (a
// scale or a zero point) is held once: a node holds it read-only (Tensor::read_only), so that
// the nodes, readers and layers given one table share its bytes however many there are, and a
// change made to one holder's table (raw_mutable) copies it first, leaving the others' as they
// were. Only a table made from another (picked along an axis, re-quantised) is new memory, and its
// maker charges it to the conversion's budget before making it; what core makes of a table is
// read-only from the start.

// The table `t` as a node holds it: its own bytes where they are read-only (a view of the model
// file, a table core made or a node holds), else a read-only copy (an array a caller handed in,
// which the caller may still change, or a table just computed).
Tensor shared_table(const Tensor& t);

// The two writers of a key of `d`'s quantisation by its name, which every writer below goes
// through: set_quant_key sets `key` to `v` (a table as shared_table gives it, any other value as
// it is: a plug-in may write a scale as a number); erase_quant_key removes it and returns whether
// it was there. ValueError for a key that is none of kQuantKeys.
void set_quant_key(NodeData& d, std::string_view key, Value v);
bool erase_quant_key(NodeData& d, std::string_view key);

// What copy_quantisation takes over: every quantisation key the source holds, or nothing unless
// it holds both scale and zero point (a bare axis then stays behind).
enum class QuantCopy { Present, Complete };

// Sets on `to` the quantisation keys of `from` (as `which` says), each table as shared_table
// gives it: the two nodes' parameters never change together. Keys `from` lacks stay on `to` as
// they are.
void copy_quantisation(const NodeData& from, NodeData& to, QuantCopy which = QuantCopy::Present);

struct Quantisation;

// Sets the three keys holding `q` on `d` (its tables shared).
void set_quantisation(NodeData& d, const Quantisation& q);
// Sets one key of `d`'s quantisation: its scale, its zero point (each a table, shared) or the axis
// they run along.
void set_quant_scale(NodeData& d, const Tensor& scale);
void set_zero_point(NodeData& d, const Tensor& zero);
void set_quant_axis(NodeData& d, int64_t axis);

// Moves `d`'s quant_axis, when it has one, to where a transpose by `axes` puts that dimension
// (dimension k of the result is dimension axes[k]); an axis counted from the end (-1 the last)
// names the same dimension. False, changing nothing, when `axes` does not hold it.
bool transpose_quant_axis(NodeData& d, const IntList& axes);
// One scale and zero point run along no axis: the axis of `d`, where it has one and holds no more
// than one entry (or not both tables), becomes 0, as the file records it; with `only`, just where
// the axis is that one (ONNX's default axis 1, the one its import settles).
void settle_quant_axis(NodeData& d, std::optional<int64_t> only = std::nullopt);

struct AxisEntries;

// A node's quantisation as values: its scale and zero point, one entry each or one per entry of
// dimension `axis`. Entries are read where they lie (a scale may hold millions of them): reading
// one costs the same however many there are.
struct Quantisation {
  Tensor scale;
  Tensor zero;
  int64_t axis = 0;

  // The entries along the axis: 1 for one scale and one zero point.
  int64_t entries() const;
  // Entry k's scale and zero point (a tensor of one entry holds it for every k).
  double scale_at(int64_t k) const;
  double zero_at(int64_t k) const;
  // Whether entries i and k along the axis hold the same scale and zero point.
  bool same_entry(int64_t i, int64_t k) const;
  // Whether every entry holds the same scale and zero point.
  bool alike() const;
  // The quantisation along `to_axis` whose entry j is entry from[j] of this one, or (from[j]
  // negative: an entry nothing reads) entry 0. A scale or zero point of one entry stays one.
  Quantisation picked(const IntList& from, int64_t to_axis) const;
  // The same, entry j being entry begin + j, for `count` entries.
  Quantisation range(int64_t begin, int64_t count, int64_t to_axis) const;
  // The same along e.axis, entry j being entry e.from(j) (entry 0 where it has none).
  Quantisation picked(const AxisEntries& e) const;
  // Entry 0 alone, along axis 0, where every entry is alike (codes read so are read per tensor);
  // else this one.
  Quantisation single_when_alike() const;
  // The same entries along another axis.
  Quantisation along(int64_t to_axis) const { return {scale, zero, to_axis}; }
  // The same scale with every zero point 0 (of the zero point's type).
  Quantisation at_zero() const;
  // The bytes of a quantisation of `count` entries made from this one (picked, range, spread):
  // its scale and zero point, each of one entry where this one's is.
  int64_t bytes_for(int64_t count) const;
};

// What `d` holds as its quantisation: its scale and zero point (both tensors) and its axis (0
// when it has none, or only one entry); nullopt when it lacks either of the two.
std::optional<Quantisation> quantisation_of(const NodeData& d);
// The three keys holding `q` (its tables shared), to set on a node.
NodeData quantisation_keys(const Quantisation& q);
// The same scale and zero point at every entry (one entry stands for every entry: a zero point
// left out is 0 for each scale), along the same axis where the entries differ.
bool same_quantisation(const Quantisation& a, const Quantisation& b);
// Whether `removed` holds its values as `kept` does: the same quantisation (same_quantisation), or
// none on either. A fold that removes a node and leaves `kept`'s codes where the removed node's
// were keeps the values only then: a node quantised otherwise than what it reads re-quantises
// what it moves, and saturates where its range is narrower.
bool holds_as(const NodeData& removed, const NodeData& kept);
// "[0.1, 0.25]": the numbers of a scale or zero point, for messages.
std::string numbers_text(const Tensor& t);
// "scale [0.1] and zero point [3]" (along axis k, for several entries), for messages.
std::string quantisation_text(const Quantisation& q);

// Where the data of dimension `axis` of a tensor of shape `from` lies in the same elements read
// as a tensor of shape `to` (row-major order, a reshape): a dimension of `to` and, for each of
// its entries j, the entry from(j) of `axis` that every element of index j along it has. So a
// value per entry of `axis` (each element taking the one of its index) is a value per entry of
// that dimension. `same(i, k)`: whether entries i and k hold the same value, so that a dimension
// of `to` meeting both in one entry still finds one value there. nullopt when no dimension of
// `to` does (or the extents it needs are unknown, or telling would take more than the 2^20 runs
// of elements a call reads over all the dimensions it tries). The first dimension that holds them
// is taken. Nothing is made: the entries are computed, each in constant time, and a call costs at
// most those 2^20 runs and a walk over each shape, whatever its rank.
struct AxisEntries {
  // How entry j of the axis finds its source entry: a reshape's j * inner_to / inner_from % count;
  // picked, start + j * step; spread, (j - start) / step where that divides (the inverse of picked).
  enum class Form { Reshape, Picks, Spreads };
  int64_t axis = 0;    // the dimension holding the entries
  int64_t extent = 0;  // its extent
  Form form = Form::Picks;
  int64_t inner_to = 1, inner_from = 1;  // (the element counts after each axis, of a reshape)
  int64_t start = 0, step = 1;
  int64_t count = 1;  // the entries of the source axis
  // The source entry of entry j; -1 for none (outside the source's `count`).
  int64_t from(int64_t j) const;
  // Whether every entry has a source entry.
  bool whole() const;
};
std::optional<AxisEntries> reshaped_axis(const IntList& from, int64_t axis, const IntList& to,
                                         const std::function<bool(int64_t, int64_t)>& same);
// The runs of elements one call of reshaped_axis reads at most.
inline constexpr int64_t kReshapeRuns = int64_t{1} << 20;
// The axis of `to` where the codes `q` quantises, of shape `from`, lie reshaped to `to`
// (reshaped_axis, q's entries told apart by same_entry); nullopt when no one axis of `to` holds
// them. For q of one entry, an AxisEntries of extent 1.
std::optional<AxisEntries> reshaped_entries(const Quantisation& q, const IntList& from, const IntList& to);
// The quantisation those codes hold then: q itself for one entry, else its entries picked along
// `e` (which reshaped_entries gave). It makes q.bytes_for(e.extent) bytes: a caller that keeps it
// charges them first.
Quantisation reshaped_quantisation(const Quantisation& q, const AxisEntries& e);
// Both at once; nullopt when no one axis of `to` holds the entries.
std::optional<Quantisation> reshaped_quantisation(const Quantisation& q, const IntList& from, const IntList& to);
// Whether `held` is what reshaped_quantisation(q, from, to) gives (same_quantisation), told without
// making it.
bool holds_reshaped(const Quantisation& q, const IntList& from, const IntList& to, const Quantisation& held);

// Why a scale of `scales` entries and a zero point of `zeros` entries along `axis` (nullopt: no
// Axis) cannot quantise a tensor of shape `shape` as the model file reads them (one entry, or
// one per entry of the axis, and as many zero points or one); empty when they can. Unknown
// extents pass, and so does an empty scale or zero point (no quantisation).
std::string quantisation_misfit(const IntList& shape, int64_t scales, int64_t zeros, std::optional<int64_t> axis);

// Tables made from a shared one, each once: the nodes (or tensors of a file) that hold one table
// and need the same made from it (read out of the file, cast to another type) share what was made
// for the first of them, whose tables set_quantisation then shares as any other.
template <class Key, class Made>
class MadeOnce {
 public:
  // What make() makes of the table `key` names, which takes `bytes` bytes: made the first time it
  // is asked for, once the budget has taken them (ValueBudget::require, `what` naming the table),
  // and the same one after that.
  template <class Make>
  const Made& made(const Key& key, int64_t bytes, ValueBudget& budget, std::string_view what, Make make) {
    if (auto it = made_.find(key); it != made_.end()) return it->second;
    budget.require(bytes, what);
    return made_.emplace(key, make()).first->second;
  }

 private:
  std::map<Key, Made> made_;
};

// The quantisations made from the tables of a model file, by each table's address in the file
// (TFLite's QuantizationParameters, which many tensors may name).
using FileTables = MadeOnce<const void*, Quantisation>;
// Tables converted to other element types (a zero point to int32), each once per table: the same
// bytes, shape and type, however many nodes hold it.
class CastTables {
 public:
  // `from` as element type `to` (kernels::cast), charged to `budget` the first time (`what` names
  // the table).
  const Tensor& cast(const Tensor& from, DType to, ValueBudget& budget, std::string_view what);

 private:
  MadeOnce<std::tuple<const std::byte*, Shape, DType, DType>, Tensor> made_;
  // (held, so that no other table takes the address of their bytes while a key names it)
  std::vector<Tensor> sources_;
};

// Removes the quantisation keys from `d`.
void drop_quantisation(NodeData& d);

// Whether `t`, a scale or zero point, has a form a quantisation takes: one value (shape [] or [1]),
// or a vector of one value per channel, `channels` of them (any length but 0 when `channels` is
// negative: not known). Anything else (a matrix of scales, a vector of another length, a vector
// holding nothing, whose first entry every reader would take) is no quantisation, and arithmetic
// on it could make far more values than it holds.
bool quantisation_vector_fits(const Tensor& t, int64_t channels);
// ValueError "<what> of shape [0] holds no value", "<what> of shape <shape> is not a single value"
// (channels 1), "... is neither a single value nor one per channel of <channels>", or "... is
// neither a single value nor a vector" (not known), unless quantisation_vector_fits. `what` names
// the node and the parameter.
void require_quantisation_vector(const Tensor& t, int64_t channels, std::string_view what);

}  // namespace oxa
