// Integer codes and the quantisation they hold, carried once over the imported graph. ONNX
// operators that only move data (a reshape, a slice, a join …) move codes unchanged: a
// DequantizeLinear or QLinear operator further on reads the codes it is given with the scale and
// zero point it declares, whatever made them. In the file every layer computes on real values, so
// a node that moves codes must hold the quantisation of the codes it reads, and a reader that
// declares another one reads them through a re-reading (quantised_reading). One row per op says
// which nodes move codes and which operand they move; the maps below say where a per-channel axis
// goes through each of them; carry_codes applies them from the producers (or the graph inputs,
// which take the quantisation their first reader declares) to every reader.
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/axes.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/model_names.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::protolift {

namespace {

// What an op does with integer codes.
enum class Codes {
  Moved,        // moves them unchanged: its result holds the quantisation of what it reads
  MovedAtZero,  // a Relu of signed codes: max(code, 0) is the real relu of codes of zero point 0
};

struct CodeRow {
  std::string_view op;
  Codes codes;
  std::string_view data;  // the operand key of the codes it moves (a list for a join)
};

// Every other op computes on the real values of its operands.
constexpr CodeRow kCodeRows[] = {
    {"reshape", Codes::Moved, "input"},  // Reshape, Flatten, Squeeze, Unsqueeze, Identity
    {"transpose", Codes::Moved, "input"},
    {"slice", Codes::Moved, "input"},  // Slice, Split, the crop of a negative Pad
    {"pad", Codes::Moved, "input"},  // Pad: its value is a code
    {"concat", Codes::Moved, "values"},  // Concat (QLinearConcat's join re-quantises: it computes)
    {"max_pool", Codes::Moved, "input"},
    {"resize", Codes::Moved, "input"},  // nearest only
    {"mul", Codes::Moved, "x"},  // Expand: a product with broadcast ones only
    {"relu", Codes::MovedAtZero, "x"},
};

bool integer_codes(const NodeData& d) {
  const Value* v = d.find("datatype");
  const DType* t = v ? std::get_if<DType>(v) : nullptr;
  return t && is_integer(*t);
}

// A scale or zero point of one entry, or of n, as n entries.
Tensor spread(const Tensor& t, int64_t n) {
  if (t.size() == n) return t.reshaped({n});
  return kernels::add(Tensor(t.dtype(), {n}), t.reshaped({1}));
}

class CodeCarrier {
 public:
  explicit CodeCarrier(Protolift& pl) : pl_(pl), g_(*pl.graph()), rw_(pl.rewriter()) {
    for (const auto& n : pl.onnx_graph().node())
      if (n.op_type() == "QLinearConcat" && n.output_size() > 0) requantising_joins_.insert(n.output(0));
  }

  void run() {
    // A visit gives quantisations to codes that hold none and re-reads codes that hold other
    // ones; a node is given one at most once, so the walks end.
    // A join of codes some of which hold no quantisation waits for its readers to give one; one
    // that none gives then holds the first its operands hold.
    for (const bool wait : {true, false}) {
      waiting_ = wait;
      walk();
    }
    for (const std::string& n : g_.topological_sort()) {
      require_carried(n);
      require_declared(n);
    }
  }

 private:
  // Visits every node in topological order, then, in rounds in the same order, the nodes that may
  // act again: each node that took a quantisation and its readers (a visit of any other node would
  // change nothing). A node found due after the one being visited is visited in the same round,
  // one before it in the next, as whole rounds over the graph would find them; the nodes a visit
  // adds (re-readings) act on nothing.
  void walk() {
    const std::vector<std::string> order = g_.topological_sort();
    position_.clear();
    for (std::size_t i = 0; i < order.size(); ++i) position_.emplace(order[i], i);
    due_now_.assign(order.size(), 1);
    due_next_.assign(order.size(), 0);
    now_ = {};
    next_.clear();
    for (std::size_t i = 0; i < order.size(); ++i) now_.push(i);
    while (!now_.empty()) {
      while (!now_.empty()) {
        at_ = now_.top();
        now_.pop();
        due_now_[at_] = 0;
        visit(order[at_]);
      }
      for (const std::size_t i : next_) {
        due_next_[i] = 0;
        if (!due_now_[i]) {
          due_now_[i] = 1;
          now_.push(i);
        }
      }
      next_.clear();
    }
  }

  // Node `n` may act again: in this round when it comes after the node being visited, else in the
  // next.
  void mark(const std::string& n) {
    const auto it = position_.find(n);
    if (it == position_.end()) return;
    const std::size_t i = it->second;
    if (i > at_ && !due_now_[i]) {
      due_now_[i] = 1;
      now_.push(i);
    } else if (i <= at_ && !due_next_[i]) {
      due_next_[i] = 1;
      next_.push_back(i);
    }
  }

  // The row of node `n`, when it moves the codes it reads.
  const CodeRow* row(const std::string& n) const {
    const NodeData& d = g_.node(n);
    if (!integer_codes(d)) return nullptr;
    const std::string* op = str_at(d, "op");
    if (!op) return nullptr;
    for (const CodeRow& r : kCodeRows) {
      if (r.op != *op) continue;
      if (r.op == "resize" && d.get_int("mode") != 0) return nullptr;
      if (r.op == "mul") {
        const std::string* y = str_at(d, "y");
        const Value* ones = y && g_.has_node(*y) ? g_.node(*y).find(kBroadcastOnes) : nullptr;
        if (!ones || !std::holds_alternative<bool>(*ones) || !std::get<bool>(*ones)) return nullptr;
      }
      if (r.op == "concat" && requantising_joins_.count(n)) return nullptr;
      return &r;
    }
    return nullptr;
  }

  // "node 'n' (Op)", for messages: the model's node and its operator (or "graph input 'n'").
  std::string described(const std::string& n) {
    if (op_types_.empty())
      for (const auto& o : pl_.onnx_graph().node())
        if (o.output_size() > 0) op_types_.emplace(o.output(0), o.op_type());
    const std::string model = model_node(g_, n);
    const auto it = op_types_.find(model);
    if (it == op_types_.end() && is_op(g_.node(n), "external")) return "graph input '" + model + "'";
    return "node '" + model + "' (" + (it == op_types_.end() ? g_.node(n).op() : std::string(it->second)) + ")";
  }

  StrList sources(const std::string& n, const CodeRow& r) const {
    const NodeData& d = g_.node(n);
    if (r.data == "values") return d.get_strs("values");
    return {d.get_str(r.data)};
  }

  // ---- where a quantisation goes through a node that moves codes ----

  // The axis of `q` as a dimension of `shape`, where that dimension holds q's entries.
  static std::optional<std::size_t> holding_axis(const Quantisation& q, const IntList& shape) {
    if (q.axis < 0 || q.axis >= static_cast<int64_t>(shape.size()) ||
        shape[static_cast<std::size_t>(q.axis)] != q.entries())
      return std::nullopt;
    return static_cast<std::size_t>(q.axis);
  }

  // Where operand `pos` of join `n` (whose operands are `src`) starts along dimension k of its
  // result: the sum of the extents of the operands before it, summed once for all of them (a join
  // may have thousands). forget_offsets starts the sums again.
  int64_t join_offset(const std::string& n, const StrList& src, std::size_t pos, std::size_t k) {
    if (offsets_of_ != n || offsets_axis_ != k) {
      offsets_of_ = n;
      offsets_axis_ = k;
      offsets_.assign(1, 0);
    }
    while (offsets_.size() <= pos)
      offsets_.push_back(offsets_.back() + g_.node(src[offsets_.size() - 1]).output_shape().at(k));
    return offsets_[pos];
  }
  void forget_offsets() { offsets_of_.clear(); }

  // Entries the rule makes for node `n`: `count` of them, of q's types (with the index or numbers
  // they are made from), charged to the conversion's budget before they are made.
  void charge(const std::string& n, const Quantisation& q, int64_t count) {
    if (count <= 1) return;
    int64_t bytes = 0;
    if (__builtin_mul_overflow(count, int64_t{8}, &bytes) || __builtin_add_overflow(bytes, q.bytes_for(count), &bytes))
      bytes = -1;
    pl_.budget()->require(bytes, described(n) + ": a quantisation of " + std::to_string(count) + " entries");
  }

  // Where `q` goes through mover `n`, by row `r`: forward (`back` false), the quantisation of its
  // result when operand `pos` (of `src`, its operands) holds q; backward, the one operand `pos`
  // must hold for the result to hold q. nullopt when no one axis of the other side holds q's
  // entries.
  std::optional<Quantisation> mapped(const std::string& n, const CodeRow& r, const StrList& src, std::size_t pos,
                                     const Quantisation& given, bool back) {
    const NodeData& d = g_.node(n);
    if (r.codes == Codes::MovedAtZero) {
      charge(n, given, given.entries());
      return given.at_zero();
    }
    const IntList& in = g_.node(src.at(pos)).output_shape();
    const IntList& out = d.output_shape();
    // One entry is the other side's too, unless a slice or pad keeps one of the entries its
    // operand holds along an axis (backward, the one entry lies along it; the others stay the
    // operand's).
    const auto has = quantisation_of(g_.node(src.at(pos)));
    const bool one_of_many = back && given.entries() == 1 && (d.op() == "slice" || d.op() == "pad") && has &&
                             has->entries() > 1 && has->axis >= 0 && has->axis < static_cast<int64_t>(out.size()) &&
                             out[static_cast<std::size_t>(has->axis)] == 1;
    if (given.entries() == 1 && !one_of_many) return given;
    const Quantisation q = one_of_many ? given.along(has->axis) : given;
    const auto held = holding_axis(q, back ? out : in);
    if (!held) return std::nullopt;
    const int64_t a = q.axis;
    const std::size_t k = *held;
    const std::string& op = d.op();
    if (op == "reshape") {
      const auto e = back ? reshaped_entries(q, out, in) : reshaped_entries(q, in, out);
      if (!e) return std::nullopt;
      charge(n, q, e->extent);
      return reshaped_quantisation(q, *e);
    }
    if (op == "transpose") return q.along(back ? d.get_ints("axes").at(k) : axes::moved_axis(a, d.get_ints("axes")));
    if (!back) {
      if (op == "slice") {
        const int64_t begin = d.get_ints("begin").at(k);
        const Value* st = d.find("strides");
        const int64_t step = st ? std::get<IntList>(*st).at(k) : 1;
        charge(n, q, out[k]);
        IntList from;
        for (int64_t j = 0; j < out[k]; ++j) from.push_back(begin + j * step);
        return q.picked(from, a);
      }
      if (op == "mul") {
        const int64_t moved = a + static_cast<int64_t>(out.size() - in.size());
        if (out[static_cast<std::size_t>(moved)] != in[k]) return std::nullopt;
        return q.along(moved);
      }
      // pad, max_pool, resize: the axis stays where it is, where the node keeps its extent (a pad
      // along it adds entries of which nothing is known).
      if (op == "pad" && (d.get_ints("head").at(k) != 0 || d.get_ints("tail").at(k) != 0)) return std::nullopt;
    } else {
      if ((op == "concat" || op == "slice" || op == "pad") && (in.size() != out.size() || in[k] < 0)) return std::nullopt;
      if (op == "concat") {
        if (a != d.get_int("axis")) return q;
        charge(n, q, in[k]);
        return q.range(join_offset(n, src, pos, k), in[k], a);
      }
      if (op == "slice" || op == "pad") {
        // The operand's entry i is the result's entry (i - begin) / step, or (a pad) i + head.
        const int64_t begin = op == "slice" ? d.get_ints("begin").at(k) : -d.get_ints("head").at(k);
        const Value* st = op == "slice" ? d.find("strides") : nullptr;
        const int64_t step = st ? std::get<IntList>(*st).at(k) : 1;
        // An entry the result leaves out keeps what the operand holds there (when it holds as many),
        // else any one.
        const bool keeps = has && has->entries() == in[k] && has->axis == a;
        charge(n, q, in[k]);
        auto entries = [&](const Tensor& read, const Tensor& held) {
          Tensor v(DType::Float64, {in[k]});
          const std::span<double> out_v = v.mutable_values<double>();
          for (int64_t i = 0; i < in[k]; ++i) {
            const int64_t j = (i - begin) / step;
            const bool read_here = i >= begin && (i - begin) % step == 0 && j < out[k];
            out_v[static_cast<std::size_t>(i)] = read_here ? read.double_at(read.size() == 1 ? 0 : j)
                                                 : keeps   ? held.double_at(held.size() == 1 ? 0 : i)
                                                           : read.double_at(0);
          }
          return kernels::cast(v, read.dtype());
        };
        return Quantisation{entries(q.scale, keeps ? has->scale : q.scale), entries(q.zero, keeps ? has->zero : q.zero), a};
      }
      if (op == "mul") {
        const int64_t lead = static_cast<int64_t>(out.size() - in.size());
        // Entries repeated from one: the operand holds one quantisation for all of them.
        if (a < lead || in[static_cast<std::size_t>(a - lead)] != out[k]) {
          if (!q.alike()) return std::nullopt;
          return q.picked({0}, 0);
        }
        return q.along(a - lead);
      }
    }
    if (in.size() != out.size() || in[k] != out[k]) return std::nullopt;
    return q;
  }

  // The quantisation `n` carries from the codes it moves, when they hold one: a join holds the
  // entries of its operands along the join axis, or (one scale each) the first operand's, which
  // the others are re-read to; none while an operand holds none (see run).
  std::optional<Quantisation> carried(const std::string& n, const CodeRow& r) {
    const StrList src = sources(n, r);
    std::vector<std::optional<Quantisation>> held;
    for (const auto& s : src) held.push_back(quantisation_of(g_.node(s)));
    if (src.size() == 1) return held[0] ? mapped(n, r, src, 0, *held[0], false) : std::nullopt;
    const NodeData& d = g_.node(n);
    const int64_t axis = d.get_int("axis");
    const auto k = static_cast<std::size_t>(axis);
    bool all = true, along = false;
    for (const auto& h : held) {
      all = all && h.has_value();
      along = along || (h && h->entries() > 1 && h->axis == axis);
    }
    if (all && along) {
      // Each operand's entries (one repeated over all of its channels), joined.
      int64_t total = 0;
      for (std::size_t i = 0; i < src.size(); ++i) {
        const int64_t extent = g_.node(src[i]).output_shape().at(k);
        if (extent < 0 || (held[i]->entries() > 1 && held[i]->axis != axis)) return held.front();
        total += extent;
      }
      charge(n, *held.front(), 2 * total);
      std::vector<Tensor> scales, zeros;
      for (std::size_t i = 0; i < src.size(); ++i) {
        const int64_t extent = g_.node(src[i]).output_shape().at(k);
        scales.push_back(spread(held[i]->scale, extent));
        zeros.push_back(spread(held[i]->zero, extent));
      }
      return Quantisation{concatenate(scales, 0, scales.front().dtype()), concatenate(zeros, 0, zeros.front().dtype()),
                          axis};
    }
    // Codes beside others that hold none: the join's quantisation is its reader's to give, and it
    // goes back to the operands from there (entries along the join always: no operand's are the
    // join's).
    if (along || (!all && waiting_)) return std::nullopt;
    for (const auto& h : held)
      if (h) return h;
    return std::nullopt;
  }

  // ---- changes ----

  // Node `n` takes `q` (a copy of its own, charged where it has several entries); it and its readers
  // may act again.
  void set(const std::string& n, const Quantisation& q) {
    if (q.entries() > 1)
      pl_.budget()->require(q.bytes_for(q.entries()),
                            described(n) + ": a quantisation of " + std::to_string(q.entries()) + " entries");
    rw_.copy_quantisation(quantisation_keys(q), n);
    mark(n);
    for (const auto& c : rw_.consumers(n)) mark(c);
  }

  // What reader `n` reads in place of its operand `s` when it declares `want` for s's codes: s
  // itself, given `want` when it holds no quantisation (and so are the codes it moves, back to
  // their producer), or a re-reading of s.
  std::string holding(const std::string& n, const std::string& s, const Quantisation& want) {
    const std::optional<Quantisation> has = quantisation_of(g_.node(s));
    if (!has) {
      give(s, want);
      return s;
    }
    if (same_quantisation(*has, want)) return s;
    // (codes whose entries all read alike are read as they are)
    return quantised_reading(pl_, s, want, described(n));
  }

  // Mover `n` (by row `r`) reads `read` in place of its operands `src` (the same list but where
  // holding gave another node): the operand list is set once.
  void reads(const std::string& n, const CodeRow& r, const StrList& src, const StrList& read) {
    if (read == src) return;
    if (r.data == "values") rw_.set_operand_list(n, "values", read);
    else rw_.set_operand(n, r.data, read.front());
  }

  // Codes that hold no quantisation take `q`: what moves them takes it back to where they come
  // from. (A list, not a recursion: a chain of moves may be as long as the model.) Codes given one
  // meanwhile by another path keep it; their reader re-reads them when it is visited again.
  void give(const std::string& first, const Quantisation& q) {
    std::vector<std::pair<std::string, Quantisation>> todo = {{first, q}};
    while (!todo.empty()) {
      const auto [s, want] = std::move(todo.back());
      todo.pop_back();
      if (quantisation_of(g_.node(s))) continue;
      const CodeRow* r = row(s);
      const Quantisation held = r && r->codes == Codes::MovedAtZero ? want.at_zero() : want;
      set(s, held);
      if (!r || value_of(g_.node(s))) continue;
      const StrList src = sources(s, *r);
      StrList read = src;
      forget_offsets();
      for (std::size_t i = 0; i < src.size(); ++i) {
        if (!integer_codes(g_.node(src[i]))) continue;
        const auto back = mapped(s, *r, src, i, held, true);
        if (!back) refuse_backward(s, *r, held);
        if (!quantisation_of(g_.node(src[i]))) todo.emplace_back(src[i], *back);
        else read[i] = holding(s, src[i], *back);
      }
      reads(s, *r, src, read);
    }
  }

  void visit(const std::string& n) {
    const NodeData& d = g_.node(n);
    if (is_op(d, "dequant")) {
      // A dequantise reads the codes it is given with its own scale and zero point.
      const std::string* x = str_at(d, "x");
      const auto q = quantisation_of(d);
      if (!x || !q || !integer_codes(g_.node(*x))) return;
      const std::string codes = *x;
      if (const std::string read = holding(n, codes, *q); read != codes) rw_.set_operand(n, "x", read);
      return;
    }
    const CodeRow* r = row(n);
    if (!r) return;
    const std::optional<Quantisation> own = quantisation_of(d);
    std::optional<Quantisation> q = own ? own : carried(n, *r);
    if (!q) return;
    if (value_of(d)) {
      // Codes known now keep the quantisation they hold; they read nothing at run time.
      if (!own) set(n, *q);
      return;
    }
    if (r->codes == Codes::MovedAtZero && own && !same_quantisation(*own, own->at_zero())) {
      // Read with another zero point than 0: the relu's codes are re-read for its readers.
      const std::vector<std::string> readers = rw_.consumers(n);
      charge(n, *own, own->entries());
      set(n, own->at_zero());
      const std::string read = quantised_reading(pl_, n, *own, described(n));
      for (const auto& c : readers) rw_.replace_operand(c, n, read);
      q = own->at_zero();
    } else if (!own) {
      set(n, *q);
    }
    const StrList src = sources(n, *r);
    StrList read = src;
    forget_offsets();
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (!integer_codes(g_.node(src[i]))) continue;
      const auto want = mapped(n, *r, src, i, *q, true);
      if (!want) refuse_backward(n, *r, *q);
      read[i] = holding(n, src[i], *want);
    }
    reads(n, *r, src, read);
  }

  // A node that moves codes of a quantisation holds it, unless no one axis of its result can.
  void require_carried(const std::string& n) {
    const CodeRow* r = row(n);
    if (!r || quantisation_of(g_.node(n))) return;
    for (const auto& s : sources(n, *r)) {
      const auto q = quantisation_of(g_.node(s));
      if (!q) continue;
      const IntList& in = g_.node(s).output_shape();
      throw ValueError(described(n) + " moves codes quantised with " + quantisation_text(*q) + " of " +
                       shape_text(in) + " to " + shape_text(g_.node(n).output_shape()) +
                       ", where no one axis holds their entries");
    }
  }

  // A hard swish of codes (the custom TFL_HARD_SWISH, which no operator set types) computes on
  // their real values: its result needs a quantisation of its own, which the operator does not
  // declare, so the file cannot say what its codes stand for. Integers that hold none (a graph
  // input no reader declares a quantisation for) are numbers, and it computes on them.
  void require_declared(const std::string& n) {
    const NodeData& d = g_.node(n);
    if (!is_op(d, "swish") || !integer_codes(d) || quantisation_of(d)) return;
    const std::string* x = str_at(d, "x");
    const auto q = x ? quantisation_of(g_.node(*x)) : std::nullopt;
    if (!q) return;
    throw ValueError(described(n) + " computes on codes quantised with " + quantisation_text(*q) +
                     " and declares no quantisation for its result");
  }

  [[noreturn]] void refuse_backward(const std::string& n, const CodeRow& r, const Quantisation& q) {
    const std::string from = shape_text(g_.node(sources(n, r).front()).output_shape());
    throw ValueError(described(n) + " moves codes read with " + quantisation_text(q) + " of " +
                     shape_text(g_.node(n).output_shape()) + ", which no one axis of " + from + " holds");
  }

  Protolift& pl_;
  const Graph& g_;
  Rewriter rw_;
  // The joins of QLinearConcat, which re-quantise what they join.
  std::unordered_set<std::string> requantising_joins_;
  // The operator of each node of the model, by its first output (made when a message needs it).
  std::unordered_map<std::string_view, std::string_view> op_types_;
  // Whether a join whose operands do not all hold a quantisation waits for its readers (carried).
  bool waiting_ = true;
  // The walk: each node's place in the topological order, the round's due nodes (by place, the
  // least first) and the next round's, and the place of the node being visited.
  std::unordered_map<std::string, std::size_t> position_;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> now_;
  std::vector<std::size_t> next_;
  std::vector<char> due_now_, due_next_;
  std::size_t at_ = 0;
  // The offsets of the operands of one join (join_offset).
  std::string offsets_of_;
  std::size_t offsets_axis_ = 0;
  IntList offsets_;
};

}  // namespace

void carry_codes(Protolift& pl) { CodeCarrier(pl).run(); }

}  // namespace oxa::protolift
