/*
 * Reads, writes and compares the quantisation that a node holds under kQuantKeys, and carries it
 * through picks, ranges, transposes and reshapes. quantisation_of turns a node's keys into a
 * Quantisation, and the setters store one back through set_quant_key, which makes tensors
 * read-only. Throughout, a table of one entry stands for every position. A reshape is first
 * described as an AxisEntries by reshaped_entries, and picked then copies the entries it names.
 */
#include "oxa/core/quantisation.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/core/axes.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"

namespace oxa {

// Only a writable tensor is cloned. One that is read-only already is returned without a clone, so
// handing a table from node to node does not multiply it.
Tensor shared_table(const Tensor& t) { return t.writable() ? t.clone().read_only() : t; }

namespace {

void require_quant_key(std::string_view key) {
  if (!is_quant_key(key)) throw ValueError("'" + std::string(key) + "' is no key of a node's quantisation");
}

}  // namespace

// The key is checked first, so a wrong one throws ValueError before the node is touched. t points
// into v, but shared_table has returned its own tensor by the time v is overwritten.
void set_quant_key(NodeData& d, std::string_view key, Value v) {
  require_quant_key(key);
  if (const auto* t = std::get_if<Tensor>(&v)) v = shared_table(*t);
  d.put(key, std::move(v));
}

bool erase_quant_key(NodeData& d, std::string_view key) {
  require_quant_key(key);
  return d.remove(key);
}

// With Complete, nothing is copied unless `from` has both a scale and a zero point. A key that
// `from` lacks stays as it is in `to`; it is not erased.
void copy_quantisation(const NodeData& from, NodeData& to, QuantCopy which) {
  if (which == QuantCopy::Complete && (!from.contains("quant_scale") || !from.contains("zero_point"))) return;
  for (std::string_view key : kQuantKeys)
    if (const Value* v = from.find(key)) set_quant_key(to, key, *v);
}

void set_quantisation(NodeData& d, const Quantisation& q) {
  set_quant_scale(d, q.scale);
  set_zero_point(d, q.zero);
  set_quant_axis(d, q.axis);
}

void set_quant_scale(NodeData& d, const Tensor& scale) { set_quant_key(d, "quant_scale", scale); }
void set_zero_point(NodeData& d, const Tensor& zero) { set_quant_key(d, "zero_point", zero); }
void set_quant_axis(NodeData& d, int64_t axis) { set_quant_key(d, "quant_axis", axis); }

// Returns true when there is no integer axis to move, and false, with the node unchanged, when
// moved_axis finds no new place for it. A negative axis counts from the end: with four axes, -1
// becomes 3.
bool transpose_quant_axis(NodeData& d, const IntList& axes) {
  const Value* qa = std::as_const(d).find("quant_axis");
  if (!qa || !std::holds_alternative<int64_t>(*qa)) return true;
  int64_t axis = std::get<int64_t>(*qa);
  if (axis < 0) axis += static_cast<int64_t>(axes.size());
  const int64_t moved = axes::moved_axis(axis, axes);
  if (moved < 0) return false;
  set_quant_axis(d, moved);
  return true;
}

// Sets the axis to 0 where it says nothing: for a single entry, or where scale and zero point are
// not both tensors. A node without the key does not gain one, and `only` limits the change to
// nodes whose axis has that value.
void settle_quant_axis(NodeData& d, std::optional<int64_t> only) {
  const Value* axis = std::as_const(d).find("quant_axis");
  if (!axis || (only && !(std::holds_alternative<int64_t>(*axis) && std::get<int64_t>(*axis) == *only))) return;
  const std::optional<Quantisation> q = quantisation_of(d);
  if (!q || q->entries() == 1) set_quant_axis(d, 0);
}

namespace {

// Entry k of a vector of scales or zero points (entry 0 of one of a single entry).
double entry(const Tensor& t, int64_t k) { return t.double_at(t.size() == 1 ? 0 : k); }

// A tensor of `count` entries of t's type, entry j a copy of entry at(j) of t; t itself (a copy)
// when it holds one entry or none.
template <class At>
Tensor picked_entries(const Tensor& t, int64_t count, At at) {
  if (t.size() <= 1) return shared_table(t);
  Tensor out = Tensor::uninitialised(t.dtype(), {count});
  const std::size_t width = dtype_size(t.dtype());
  const std::byte* src = t.raw();
  std::byte* dst = out.raw_mutable();
  for (int64_t j = 0; j < count; ++j) {
    const int64_t k = at(j);
    // The copy below works on raw bytes, so the index has to be checked here; a range that runs
    // past the table ends in this exception.
    if (k < 0 || k >= t.size()) throw std::out_of_range("entry " + std::to_string(k) + " of " + std::to_string(t.size()));
    std::memcpy(dst + static_cast<std::size_t>(j) * width, src + static_cast<std::size_t>(k) * width, width);
  }
  return out.read_only();
}

// Whether a picked_entries(t, count, at) would equal `held`, entry by entry (as numbers).
template <class At>
bool picks(const Tensor& t, int64_t count, At at, const Tensor& held) {
  if (t.size() <= 1) {
    if (held.size() != t.size()) return false;
    for (int64_t j = 0; j < t.size(); ++j)
      if (t.double_at(j) != held.double_at(j)) return false;
    return true;
  }
  // Sizes must agree exactly: a held table of one entry does not match a longer pick, even if the
  // picked entries are all equal. same_entries is the looser comparison.
  if (held.size() != count) return false;
  for (int64_t j = 0; j < count; ++j)
    if (t.double_at(at(j)) != held.double_at(j)) return false;
  return true;
}

// Whether x and y, each of one entry or `count`, hold the same number at every one of `count`
// entries: one entry stands for all of them (a zero point left out is 0 for every scale).
bool same_entries(const Tensor& x, const Tensor& y, int64_t count) {
  auto fits = [&](const Tensor& t) { return t.size() == 1 || t.size() == count; };
  // An empty table equals only another empty one. This comes before the loop because entry() would
  // have nothing to read.
  if (x.size() == 0 || y.size() == 0) return x.size() == y.size();
  if (!fits(x) || !fits(y)) return false;
  for (int64_t k = 0; k < count; ++k)
    if (entry(x, k) != entry(y, k)) return false;
  return true;
}

}  // namespace

std::string numbers_text(const Tensor& t) {
  std::string s;
  for (double v : t.to_doubles()) {
    // A stream prints six significant digits by default, so 0.123456789 becomes 0.123457 and two
    // close scales may read the same. The text serves for reading, not for comparing.
    std::ostringstream o;
    o << v;
    s += (s.empty() ? "" : ", ") + o.str();
  }
  return "[" + s + "]";
}

// Four scales with one zero point count as 4 entries; the floor of 1 makes empty tables count as
// one.
int64_t Quantisation::entries() const { return std::max<int64_t>({scale.size(), zero.size(), 1}); }

double Quantisation::scale_at(int64_t k) const { return entry(scale, k); }
double Quantisation::zero_at(int64_t k) const { return entry(zero, k); }

bool Quantisation::same_entry(int64_t i, int64_t k) const {
  return entry(scale, i) == entry(scale, k) && entry(zero, i) == entry(zero, k);
}

// Comparing with entry 0 is enough, since equality carries over. With one entry the loop does not
// run and the answer is true.
bool Quantisation::alike() const {
  for (int64_t j = 1; j < entries(); ++j)
    if (!same_entry(0, j)) return false;
  return true;
}

// A negative index takes entry 0 instead: from {2, -1} picks entries 2 and 0. Tables of one entry
// are kept as they are, whatever the length of `from`.
Quantisation Quantisation::picked(const IntList& from, int64_t to_axis) const {
  const auto count = static_cast<int64_t>(from.size());
  auto at = [&](int64_t j) { return std::max<int64_t>(from[static_cast<std::size_t>(j)], 0); };
  return {picked_entries(scale, count, at), picked_entries(zero, count, at), to_axis};
}

Quantisation Quantisation::range(int64_t begin, int64_t count, int64_t to_axis) const {
  auto at = [&](int64_t j) { return begin + j; };
  return {picked_entries(scale, count, at), picked_entries(zero, count, at), to_axis};
}

// Positions for which e.from gives -1 are filled with entry 0; e.whole() tells beforehand whether
// there are such positions.
Quantisation Quantisation::picked(const AxisEntries& e) const {
  auto at = [&](int64_t j) { return std::max<int64_t>(e.from(j), 0); };
  return {picked_entries(scale, e.extent, at), picked_entries(zero, e.extent, at), e.axis};
}

Quantisation Quantisation::single_when_alike() const { return alike() ? picked({0}, 0) : *this; }

Quantisation Quantisation::at_zero() const {
  return {shared_table(scale), Tensor(zero.dtype(), zero.shape()).read_only(), axis};
}

// A table of one entry keeps its size, as picking would not repeat it. With 8 four-byte scales and
// a single one-byte zero point, a count of 16 gives 16 * 4 + 1 = 65.
int64_t Quantisation::bytes_for(int64_t count) const {
  auto bytes = [&](const Tensor& t) {
    return (t.size() <= 1 ? t.size() : count) * static_cast<int64_t>(dtype_size(t.dtype()));
  };
  return bytes(scale) + bytes(zero);
}

// Both tables must be present as tensors, or there is no quantisation. The axis is read only when
// there are several entries and is 0 otherwise, so a leftover axis on a single-entry node has no
// effect.
std::optional<Quantisation> quantisation_of(const NodeData& d) {
  const Value* s = d.find("quant_scale");
  const Value* z = d.find("zero_point");
  const Tensor* scale = s ? std::get_if<Tensor>(s) : nullptr;
  const Tensor* zero = z ? std::get_if<Tensor>(z) : nullptr;
  if (!scale || !zero) return std::nullopt;
  Quantisation q{*scale, *zero, 0};
  if (const Value* a = d.find("quant_axis"); a && q.entries() > 1)
    if (const auto* i = std::get_if<int64_t>(a)) q.axis = *i;
  return q;
}

NodeData quantisation_keys(const Quantisation& q) {
  NodeData d;
  set_quantisation(d, q);
  return d;
}

// A single entry equals a table that repeats it, whatever the axes. Asking only a.alike()
// suffices, because by then the entries of b are known to equal those of a.
bool same_quantisation(const Quantisation& a, const Quantisation& b) {
  const int64_t n = std::max(a.entries(), b.entries());
  // (entries that differ run along an axis: the same one)
  return same_entries(a.scale, b.scale, n) && same_entries(a.zero, b.zero, n) && (a.alike() || a.axis == b.axis);
}

// Two nodes that both lack a quantisation match; a node with one never matches a node without.
bool holds_as(const NodeData& removed, const NodeData& kept) {
  const std::optional<Quantisation> a = quantisation_of(removed), b = quantisation_of(kept);
  return a.has_value() == b.has_value() && (!a || same_quantisation(*a, *b));
}

std::string quantisation_text(const Quantisation& q) {
  return "scale " + numbers_text(q.scale) + " and zero point " + numbers_text(q.zero) +
         (q.entries() > 1 ? " along axis " + std::to_string(q.axis) : std::string());
}

// Gives the source entry for position j of the new axis, or -1 for none. Reshape with inner_to 1,
// inner_from 4 and count 3 sends j = 5 to 5 / 4 % 3 = 1. Picks with start 2 and step 3 sends j = 1
// to 5. Spreads with start 1 and step 2 sends j = 3 to 1 and j = 2 to -1.
int64_t AxisEntries::from(int64_t j) const {
  int64_t k = -1;
  switch (form) {
    case Form::Reshape: return j * inner_to / inner_from % count;
    case Form::Picks: k = start + j * step; break;
    case Form::Spreads:
      if ((j - start) % step != 0) return -1;
      k = (j - start) / step;
      break;
  }
  // A spread can pass the step test before its start: start 2, step 2 and j = 0 give k = -1.
  // Positions past the last entry are caught here too.
  return k >= 0 && k < count ? k : -1;
}

bool AxisEntries::whole() const {
  for (int64_t j = 0; j < extent; ++j)
    if (from(j) < 0) return false;
  return true;
}

// Finds the first dimension of `to` whose index alone determines the entry along `axis`, where
// `same` may count different entries as equal. Reshaping {2, 3} to {6} with axis 0 has inner_a 3
// and inner_b 1, so positions 0 to 5 map to entries 0, 0, 0, 1, 1, 1 and dimension 0 holds.
// nullopt means that no dimension was shown to hold, which includes those skipped for overflow or
// cost.
std::optional<AxisEntries> reshaped_axis(const IntList& from, int64_t axis, const IntList& to,
                                         const std::function<bool(int64_t, int64_t)>& same) {
  // The product of the extents after each position of `s` (nullopt where one is unknown or it
  // overflows), each once: a shape may have any rank.
  auto inners = [](const IntList& s) {
    std::vector<std::optional<int64_t>> out(s.size());
    std::optional<int64_t> p = 1;
    for (std::size_t i = s.size(); i-- > 0;) {
      out[i] = p;
      // An unknown extent spoils only the positions outside it: {2, -1, 4} gives none, 4 and 1.
      if (p && (s[i] < 0 || __builtin_mul_overflow(*p, s[i], &*p))) p.reset();
    }
    return out;
  };
  if (axis < 0 || axis >= static_cast<int64_t>(from.size())) return std::nullopt;
  const auto a = static_cast<std::size_t>(axis);
  const auto inner_a = inners(from)[a];
  const int64_t n_a = from[a];
  if (!inner_a || n_a <= 0 || *inner_a == 0) return std::nullopt;
  // Element i has entry (i / inner_a) % n_a along `axis` and entry (i / inner_b) % n_b along
  // dimension b of `to`. Both repeat over the least common multiple of their periods, and stay
  // put over runs of gcd(inner_a, inner_b) elements: one element of each run tells. Entry j along
  // b first meets element j * inner_b, whose entry along `axis` every other element of entry j
  // must hold (or one alike). The runs read are counted over every dimension tried: a dimension
  // that needs more than are left is not tried.
  int64_t runs_left = kReshapeRuns;
  // The answers same(first, k) gave, for up to four entries `first`: the dimensions tried ask the
  // same questions over and over (every one of extent 1 compares each entry with entry 0).
  std::vector<std::pair<int64_t, std::vector<int8_t>>> answers;
  auto alike = [&](int64_t first, int64_t k) {
    if (first == k) return true;
    std::vector<int8_t>* known = nullptr;
    for (auto& [f, a] : answers)
      if (f == first) known = &a;
    // An answer of -1 means not asked yet. `known` is looked up anew on every call, since
    // emplace_back may move the pairs. Past four entries, or for a very long axis, `same` is asked
    // directly.
    if (!known && answers.size() < 4 && n_a <= kReshapeRuns)
      known = &answers.emplace_back(first, std::vector<int8_t>(static_cast<std::size_t>(n_a), -1)).second;
    if (!known) return same(first, k);
    int8_t& answer = (*known)[static_cast<std::size_t>(k)];
    if (answer < 0) answer = same(first, k) ? 1 : 0;
    return answer == 1;
  };
  const auto inner_to = inners(to);
  for (std::size_t b = 0; b < to.size() && runs_left > 0; ++b) {
    const auto inner_b = inner_to[b];
    const int64_t n_b = to[b];
    if (!inner_b || n_b <= 0 || *inner_b == 0) continue;
    int64_t period_a = 0, period_b = 0, period = 0;
    if (__builtin_mul_overflow(*inner_a, n_a, &period_a) || __builtin_mul_overflow(*inner_b, n_b, &period_b)) continue;
    const int64_t g = std::gcd(period_a, period_b);
    // Dividing by the gcd before multiplying keeps the least common multiple from overflowing
    // early: periods 6 and 4 give 6 / 2 * 4 = 12. If it still overflows, only this dimension is
    // passed over.
    if (__builtin_mul_overflow(period_a / g, period_b, &period)) continue;
    const int64_t run = std::gcd(*inner_a, *inner_b);
    if (period / run > runs_left) continue;
    const AxisEntries e{.axis = static_cast<int64_t>(b), .extent = n_b, .form = AxisEntries::Form::Reshape,
                        .inner_to = *inner_b, .inner_from = *inner_a, .count = n_a};
    bool holds = true;
    for (int64_t i = 0; holds && i < period; i += run) {
      // Only runs actually read are charged, so a dimension that fails at its first mismatch
      // leaves nearly the whole allowance to the next ones.
      --runs_left;
      const int64_t k = (i / *inner_a) % n_a;
      // The entry comes from e itself, so the mapping tested here is the very one the caller will
      // apply later.
      const int64_t first = e.from((i / *inner_b) % n_b);
      holds = alike(first, k);
    }
    if (holds) return e;
  }
  return std::nullopt;
}

// A single entry fits any reshape, so the shapes are not looked at. The extent of 1 is then a
// placeholder, and reshaped_quantisation returns q unchanged in that case.
std::optional<AxisEntries> reshaped_entries(const Quantisation& q, const IntList& from, const IntList& to) {
  if (q.entries() == 1) return AxisEntries{.axis = q.axis, .extent = 1};
  return reshaped_axis(from, q.axis, to, [&](int64_t i, int64_t k) { return q.same_entry(i, k); });
}

Quantisation reshaped_quantisation(const Quantisation& q, const AxisEntries& e) {
  return q.entries() == 1 ? q : q.picked(e);
}

std::optional<Quantisation> reshaped_quantisation(const Quantisation& q, const IntList& from, const IntList& to) {
  const auto e = reshaped_entries(q, from, to);
  if (!e) return std::nullopt;
  return reshaped_quantisation(q, *e);
}

// Gives its answer without building the reshaped tables. A single entry goes to same_quantisation,
// so a held table that repeats it also matches; with several entries, the held tables must have
// the picked sizes.
bool holds_reshaped(const Quantisation& q, const IntList& from, const IntList& to, const Quantisation& held) {
  if (q.entries() == 1) return same_quantisation(q, held);
  const auto e = reshaped_entries(q, from, to);
  if (!e) return false;
  auto at = [&](int64_t j) { return e->from(j); };
  // (the reshaped quantisation has e->extent entries along e->axis: more than one unless the
  // extent is 1)
  return picks(q.scale, e->extent, at, held.scale) && picks(q.zero, e->extent, at, held.zero) &&
         (std::max<int64_t>({q.scale.size() <= 1 ? q.scale.size() : e->extent,
                             q.zero.size() <= 1 ? q.zero.size() : e->extent, 1}) == 1 ||
          e->axis == held.axis);
}

// Returns the first mismatch as text, or an empty string when the tables fit or there is no
// quantisation.
std::string quantisation_misfit(const IntList& shape, int64_t scales, int64_t zeros, std::optional<int64_t> axis) {
  const int64_t n = std::max(scales, zeros);
  if (scales < 1 || zeros < 1) return {};  // no quantisation
  // One scale with 4 zero points passes, as does the reverse; 4 scales with 2 zero points do not.
  if (zeros != 1 && zeros != scales && scales != 1)
    return std::to_string(scales) + " scales with " + std::to_string(zeros) + " zero points";
  if (n == 1) return {};
  const int64_t rank = static_cast<int64_t>(shape.size());
  if (rank == 0) return std::to_string(n) + " entries for a single value";
  int64_t at = 0;
  // With one dimension the axis is not consulted, even if absent or out of range. With more it
  // must be given and not be negative, as it is not counted from the end here.
  if (rank > 1) {
    if (!axis) return std::to_string(n) + " entries without an axis";
    if (*axis < 0 || *axis >= rank)
      return std::to_string(n) + " entries along axis " + std::to_string(*axis) + ", outside the " +
             std::to_string(rank) + " dimensions";
    at = *axis;
  }
  const int64_t extent = shape[static_cast<std::size_t>(at)];
  // A negative extent is unknown and accepted with any number of entries.
  if (extent >= 0 && extent != n)
    return std::to_string(n) + " entries along axis " + std::to_string(at) + ", of extent " + std::to_string(extent);
  return {};
}

// The key contains the address of the source's bytes, so the source is kept in sources_ alongside
// the result. Were its memory freed, another tensor of the same shape and type could land at that
// address and be given the wrong cast.
const Tensor& CastTables::cast(const Tensor& from, DType to, ValueBudget& budget, std::string_view what) {
  return made_.made({from.raw(), from.shape(), from.dtype(), to}, value_bytes(from.shape(), to), budget, what, [&] {
    sources_.push_back(from);
    return kernels::cast(from, to).read_only();
  });
}

void drop_quantisation(NodeData& d) {
  for (std::string_view key : kQuantKeys) erase_quant_key(d, key);
}

// For 8 channels the shapes {}, {1} and {8} fit, while {0}, {4} and {1, 8} do not. A negative
// channel count accepts a vector of any length but zero.
bool quantisation_vector_fits(const Tensor& t, int64_t channels) {
  const Shape& s = t.shape();
  if (s.empty()) return true;
  if (s.size() != 1 || s[0] == 0) return false;
  return s[0] == 1 || channels < 0 || s[0] == channels;
}

void require_quantisation_vector(const Tensor& t, int64_t channels, std::string_view what) {
  if (quantisation_vector_fits(t, channels)) return;
  std::string text = std::string(what) + " of shape " + shape_text(t.shape());
  // The empty vector is named first, because the messages below would hide that it has no value at
  // all.
  if (t.shape() == Shape{0}) text += " holds no value";
  else if (channels == 1) text += " is not a single value";
  else if (channels < 0) text += " is neither a single value nor a vector";
  else text += " is neither a single value nor one per channel of " + std::to_string(channels);
  throw ValueError(text);
}

}  // namespace oxa
