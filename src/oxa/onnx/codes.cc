// Integer codes and the quantisation they hold, carried once over the imported graph. ONNX
// operators that only move data (a reshape, a slice, a join …) move codes unchanged: a
// DequantizeLinear or QLinear operator further on reads the codes it is given with the scale and
// zero point it declares, whatever made them. In the file every layer computes on real values, so
// a node that moves codes must hold the quantisation of the codes it reads, and a reader that
// declares another one reads them through a re-reading (quantised_reading). What each layer does
// with codes, and where it puts the entries of a quantised axis, is the core table's
// (core/codes.h); carry_codes applies it from the producers (or the graph inputs, which take the
// quantisation their first reader declares) to every reader. ONNX's own reading of three rows:
//   - a Relu of int8 codes takes max(code, 0), where the relu layer floors at the zero point's
//     code: its codes are read at zero point 0;
//   - a QLinear operator, QuantizeLinear and DequantizeLinear read codes by the parameters they
//     declare, whatever layer they become (QLinearConcat's join re-quantises what it joins);
//   - every other operator of the standard operator sets that computes computes on the integers
//     (an Add of int8 data adds the codes, and wraps around), where its layer would compute on the
//     values they stand for: one that meets codes (or whose integer result is read as codes) is
//     refused, naming it.
#include <algorithm>
#include <deque>
#include <functional>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "oxa/core/codes.h"
#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/core/model_names.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/quantisation.h"
#include "oxa/onnx/cleanup.h"
#include "oxa/onnx/onnx_access.h"
#include "oxa/onnx/ops_common.h"
#include "oxa/onnx/protolift.h"
#include "oxa/rewrite/rewriter.h"

namespace oxa::protolift {

namespace {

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

// Whether an ONNX operator reads and makes codes by the quantisation it declares.
bool declares_quantisation(std::string_view op_type) {
  return op_type == "QuantizeLinear" || op_type == "DequantizeLinear" || op_type.starts_with("QLinear");
}

class CodeCarrier {
 public:
  explicit CodeCarrier(Protolift& pl) : pl_(pl), g_(*pl.graph()), rw_(pl.rewriter()) {
    for (const auto& n : pl.onnx_graph().node()) {
      if (n.output_size() == 0) continue;
      op_types_.emplace(n.output(0), n.op_type());
      if (declares_quantisation(n.op_type())) declaring_.insert(n.output(0));
      if (!n.domain().empty() && n.domain() != "ai.onnx") custom_.insert(n.output(0));
    }
  }

  // Each pass over the graph's nodes looks for an interruption at every node, as the translation
  // of the model does: the nodes of a large model keep it busy for a tenth of a second and more.
  void run() {
    // (the moves an output gives are found before the first readings, which look for joins of
    // them, and again after: the readings given there re-read codes in front of some moves)
    find_given();
    take_first_readings();
    find_given();
    // A visit gives quantisations to codes that hold none and re-reads codes that hold other
    // ones; a node is given one at most once, so the walks end.
    // A join of codes some of which hold no quantisation waits for its readers to give one; one
    // that none gives then holds the first its operands hold.
    for (const bool wait : {true, false}) {
      waiting_ = wait;
      walk();
    }
    for (const std::string& n : g_.topological_sort()) {
      check_interrupt();
      require_carried(n);
      require_declared(n);
      require_real_values(n);
    }
  }

 private:
  // Visits every node in topological order, then, in rounds in the same order, the nodes that may
  // act again: each node that took a quantisation and its readers (a visit of any other node would
  // change nothing). A node found due after the one being visited is visited in the same round,
  // one before it in the next, as whole rounds over the graph would find them; the nodes a visit
  // adds (re-readings) act on nothing.
  void walk() {
    order_ = g_.topological_sort();
    const std::vector<std::string>& order = order_;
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
        check_interrupt();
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

  // Node `n` may act again: it is visited in this round when it comes after the node being
  // visited, else in the next.
  void schedule_visit(const std::string& n) {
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

  // The core table's row of node `n`, when it moves the integer codes it reads.
  const codes::Row* row(const std::string& n) const {
    const NodeData& d = g_.node(n);
    if (!integer_codes(d) || !str_at(d, "op") || declaring_.count(n)) return nullptr;
    if (codes::role(g_, d) != codes::Role::Moves) return nullptr;
    return &codes::row_of(d.op());
  }

  // ONNX's Relu takes max(code, 0): the relu layer's floor, read at zero point 0.
  static bool at_zero(const codes::Row& r) { return r.change == codes::Change::Floor; }

  // "node 'n' (Op)", for messages: the model's node and its operator (Protolift::model_node_of),
  // or "graph input 'n'". An input of the graph (a cut's among them) is named as the tensor it is.
  std::string described(const std::string& n) const {
    if (is_op(g_.node(n), "external")) {
      const std::string model = model_node(g_, n);
      const auto it = op_types_.find(model);
      if (it == op_types_.end()) return "graph input '" + model + "'";
      return "node '" + model + "' (" + std::string(it->second) + ")";
    }
    const Protolift::ModelNode model = pl_.model_node_of(n);
    return "node '" + model.name + "' (" + (model.op_type.empty() ? g_.node(n).op() : model.op_type) + ")";
  }

  StrList sources(const std::string& n, const codes::Row& r) const {
    const NodeData& d = g_.node(n);
    if (r.data == "values") return d.get_strs("values");
    return {d.get_str(r.data)};
  }

  std::vector<IntList> shapes(const StrList& src) const {
    std::vector<IntList> s;
    s.reserve(src.size());
    for (const auto& n : src) s.push_back(g_.node(n).output_shape());
    return s;
  }

  // ---- codes that enter the graph: their first reader's quantisation ----

  // Codes that enter the graph (a graph input, a cut input) hold no quantisation of their own: they
  // take the one their first reader declares: the nearest reader, their own readers before the
  // readers of what each move that keeps the codes as they are makes of them, and so on; among
  // readers as near, the one whose name (its first output's) comes first, and a reader that reads
  // the codes at several operands declares what its first one does. The order of the model's
  // nodes decides nothing: a model written in another order gives its codes the same
  // quantisation. A join whose codes a
  // graph output gives, of them and of codes made in the graph with one scale (given_made), is
  // such a reader: it holds the made codes' quantisation (carried), which the walk gives the
  // codes that enter through it. A QLinear operator the import translated gave codes it met
  // without one its own (Protolift::claims), and every later reading of them is a claim too, the
  // reader's own whether it reads the codes or a re-reading of them.
  //
  // Every reading is collected first, every input's first reader is then decided at once, and
  // only then is anything written: the claims on codes moved from an input that are not its first
  // reader's are taken back, their operators read the codes as a dequantise does (visit), and each
  // input takes its first reader's quantisation. The search is one pass over the graph for all
  // inputs: the first reading from a node is the first of its own readers' and of those the moves
  // it feeds find, one move further.
  void take_first_readings() {
    // (a claim whose operator reads the codes through a node of its own, a pad, stays as it is)
    std::unordered_set<std::string> claimed;
    // (the re-readings readers made of a claim's quantisation: the codes, that reader's, the re-reading)
    struct Via {
      std::string codes;
      Quantisation want;
      std::string via;
      std::string reader;
    };
    std::unordered_map<std::string, std::vector<Via>> via;
    // (the readers that claim each node's codes, and the dequantises of the re-readings they read,
    // which stand for them)
    std::unordered_map<std::string, std::vector<std::string>> claimers;
    std::unordered_set<std::string> standing_in;
    std::unordered_map<std::string, std::size_t> claims_of;  // (per reader: its operands' order)
    auto claim = [&](const Protolift::Claim& c) {
      if (declared_.emplace(pair_key(c.reader, c.codes), Declared{c.want, claims_of[c.reader]++}).second)
        claimers[c.codes].push_back(c.reader);
    };
    for (const auto& c : pl_.claims()) {
      if (!g_.has_node(c.reader) || !g_.has_node(c.codes)) continue;
      if (!c.via.empty()) {
        if (!is_reading(c.reader, c.via)) continue;
        via[c.codes].push_back({c.codes, c.want, c.via, c.reader});
        claim(c);
        std::string dq = c.via;
        while (g_.has_node(dq) && !is_op(g_.node(dq), "dequant") && str_at(g_.node(dq), "x")) dq = g_.node(dq).get_str("x");
        standing_in.insert(dq);
        continue;
      }
      if (!is_reading(c.reader, c.codes)) continue;
      readings_[c.reader].push_back({c.codes, c.want, std::nullopt, c.reader});
      claim(c);
      claimed.insert(c.codes);
    }
    // The first operand made in the graph with one scale of each join a graph output gives, as
    // the model makes it (carried).
    for (const auto& c : given_) {
      const codes::Row* r = row(c);
      if (!r || value_of(g_.node(c))) continue;
      const StrList src = sources(c, *r);
      for (std::size_t i = 0; src.size() >= 2 && i < src.size(); ++i)
        if (g_.has_node(src[i]) && made_codes(origin(src[i]))) {
          made_at_.emplace(c, i);
          break;
        }
    }
    const std::vector<std::string> model_order = g_.nodes();
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(model_order.size());
    for (std::size_t i = 0; i < model_order.size(); ++i) place.emplace(model_order[i], i);
    const std::vector<std::string> order = g_.topological_sort();
    // The moves each node feeds: every move of its codes (`all`), and those that keep the codes
    // as they are (`kept`), each move once.
    // (names as views of the model's order, which holds every node until the readings are written)
    auto view = [&](const std::string& n) { return place.find(n)->first; };
    std::unordered_map<std::string_view, std::vector<std::string_view>> all, kept;
    for (const std::string& c : order) {
      const codes::Row* m = row(c);
      if (!m || value_of(g_.node(c))) continue;
      std::unordered_set<std::string_view> once;
      for (const auto& s : sources(c, *m)) {
        if (!g_.has_node(s) || !once.insert(view(s)).second) continue;
        all[view(s)].push_back(view(c));
        if (m->change == codes::Change::None) kept[view(s)].push_back(view(c));
      }
    }
    // The first reading a search from each node of codes meets (`depth` moves after it), by one
    // pass from the last node back.
    struct First {
      std::size_t depth = 0;
      std::string_view at, reader;  // the codes read, and their reader
      std::size_t operand = 0;      // the reader's operand, in the order of its claims
      bool joined = false;          // a join a graph output gives (given_made)
      const Quantisation* behind = nullptr;  // a reading behind nodes left out (left_out_readings)
      bool before(const First& o) const {
        return std::tie(depth, reader, operand) < std::tie(o.depth, o.reader, o.operand);
      }
    };
    const LeftOut left_out = left_out_readings();
    std::unordered_map<std::string_view, First> first;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      check_interrupt();
      const std::string& t = *it;
      if (!integer_codes(g_.node(t))) continue;
      std::optional<First> found;
      auto consider = [&](const First& f) {
        if (!found || f.before(*found)) found = f;
      };
      for (const auto& c : rw_.consumers(t)) {
        if (standing_in.count(c)) continue;
        if (const auto d = declared(c, t)) consider(First{0, view(t), view(c), d->operand});
        else if (given_made(c, t)) consider(First{0, view(t), view(c), 0, true});
      }
      // (readers that read the codes through re-readings alone)
      if (const auto c = claimers.find(t); c != claimers.end())
        for (const auto& r : c->second) consider(First{0, view(t), view(r), declared(r, t)->operand});
      if (const auto k = kept.find(t); k != kept.end())
        for (const auto m : k->second)
          if (const auto f = first.find(m); f != first.end()) {
            First further = f->second;
            ++further.depth;
            consider(further);
          }
      // (a reading behind nodes the import left out, where the graph holds none)
      if (!found)
        if (const auto f = left_out.first(t)) found = First{f->depth, view(t), f->reader, 0, false, f->q};
      if (found) first.emplace(view(t), *found);
    }
    // The inputs, in the model's order, and the claims on what their moves make: one an input's
    // first reader made on the codes it reads there, where it is the quantisation decided, stays;
    // every other is taken back (the codes of several inputs keep a claim only where each of them
    // keeps it).
    struct Kept {
      bool mixed = false;
      std::string_view node;  // empty: none
    };
    std::unordered_map<std::string_view, Kept> keeps;
    std::vector<std::pair<std::string_view, Quantisation>> decided;
    for (const std::string& e : model_order) {
      const NodeData& ed = g_.node(e);
      if (!is_op(ed, "external") || !integer_codes(ed) || (quantisation_of(ed) && !claimed.count(e))) continue;
      Kept k;
      if (const auto f = first.find(e); f != first.end() && !f->second.joined) {
        Quantisation q = f->second.behind ? *f->second.behind
                                          : declared(std::string(f->second.reader), std::string(f->second.at))->want;
        const std::string at(f->second.at);
        if (claimed.count(at) && holds(at, q)) k.node = f->second.at;
        decided.emplace_back(f->second.at, std::move(q));
      } else if (f != first.end()) {
        // (a join a graph output gives is their first reader: they take the quantisation of the
        // codes made in the graph that it joins, which it holds)
        if (const auto q = joined_made(std::string(f->second.reader))) decided.emplace_back(f->second.at, *q);
      }
      keeps.emplace(view(e), k);
    }
    // A claim taken back: readers that re-read the claim's quantisation read the codes as they
    // declare, once they hold their own. (Each reader's operands are counted once, whatever the
    // number of its claims taken back: a join of thousands.)
    std::unordered_map<std::string, Rewriter::Operands> operands;
    auto take_back = [&](const std::string& t) {
      rw_.drop_quantisation(t);
      if (const auto v = via.find(t); v != via.end())
        for (auto& r : v->second) {
          auto ops = operands.find(r.reader);
          if (ops == operands.end()) ops = operands.emplace(r.reader, rw_.operands(r.reader)).first;
          const std::vector<OperandSlot> at = ops->second.naming(r.via);
          for (const auto& slot : at) ops->second.set(slot, t);
          erase_unread(r.via, t);
          if (at.size() == 1) readings_[r.reader].push_back({r.codes, std::move(r.want), at.front(), r.reader});
        }
    };
    // Codes a graph output gives that moves carry from codes made in the graph hold the
    // quantisation they were made with (carried), whatever their readers declare: a claim on them
    // is taken back, and its reader re-reads them on its own branch. So is a claim on a clip of
    // made codes that is a relu6 or relu of their values alone (relu_as_made).
    std::unordered_set<std::string_view> from_made;
    for (const std::string& t : order) {
      check_interrupt();
      if (!g_.has_node(t)) continue;  // (a re-reading of a claim taken back, erased)
      if (const codes::Row* m = row(t); m && !value_of(g_.node(t))) {
        bool made = false;
        for (const auto& s : sources(t, *m))
          made = made || (g_.has_node(s) && (from_made.count(s) || (!claimed.count(s) && made_codes(s, true))));
        if (made) from_made.insert(view(t));
        if (made && claimed.count(t) && (given_.count(t) || relu_as_made(t, claimed)) && !keeps.count(t)) take_back(t);
      }
      const auto k = keeps.find(t);
      if (k == keeps.end()) continue;
      const Kept here = k->second;
      if (claimed.count(t) && (here.mixed || here.node != t || (from_made.count(t) && given_.count(t)))) take_back(t);
      if (const auto m = all.find(t); m != all.end())
        for (const auto c : m->second) {
          const auto [to, added] = keeps.emplace(c, here);
          if (!added && (to->second.mixed || here.mixed || to->second.node != here.node)) to->second.mixed = true;
        }
    }
    operands.clear();
    for (const auto& [at, q] : decided) give(std::string(at), q);
  }

  // Whether clip `t` of codes made in the graph (its operand made them, and holds their
  // quantisation) has a relu6 or relu of their values for its bounds, where the claim it holds
  // makes it none. A re-reading keeps the codes as they are, so the clip clamps the same codes on
  // either side of it: it keeps the quantisation the codes were made with, and its claim's reader
  // re-reads its result.
  bool relu_as_made(const std::string& t, const std::unordered_set<std::string>& claimed) const {
    const NodeData& d = g_.node(t);
    if (!is_op(d, "clip")) return false;
    const std::string& s = d.get_str("input");
    if (claimed.count(s) || !made_codes(s, true)) return false;
    auto relu = [](const ClipBounds& b) { return b.zero_below && (b.six_above || b.open_above); };
    return relu(clip_bounds(g_, d, quantisation_of(g_.node(s)))) && !relu(clip_bounds(g_, d, quantisation_of(d)));
  }

  // ---- readings behind what the import left out ----

  // A nearest Resize or Upsample that the import leaves out (its sampling is not the layer's)
  // still moves the codes in the model, and what reads it is left out with it: a DequantizeLinear
  // or QLinear operator that declares one scale for codes behind such resizes is a reader of
  // them all the same (the first reading of the codes it reads, in the model's order, then behind
  // each resize, in turn). Found by one pass over the model's nodes forward and one back.
  struct LeftOut {
    struct Found {
      std::size_t depth;
      const Quantisation* q;
      std::string_view reader;  // the name of the reader's first output
      bool before(const Found& o) const { return std::tie(depth, reader) < std::tie(o.depth, o.reader); }
    };
    // The model's nodes the import took and left out that read each tensor, in the model's order:
    // the quantisation such a node declares for it, or none for a resize that moves it.
    struct Reader {
      int node;
      const Quantisation* q;
    };
    std::unordered_map<std::string, std::vector<Reader>> readers;
    // The first reading behind each resize left out, by its result.
    std::unordered_map<std::string, Found> behind;
    std::deque<Quantisation> declared;
    const ::onnx::GraphProto* model = nullptr;

    // The first reading of tensor `t` behind nodes left out: the nearest, and of those as near the
    // reader whose name comes first (of one reader's operands, the first).
    std::optional<Found> first(const std::string& t) const {
      const auto it = readers.find(t);
      if (it == readers.end()) return std::nullopt;
      std::optional<Found> found;
      for (const Reader& r : it->second) {
        const std::string& name = model->node(r.node).output(0);
        const auto b = r.q ? behind.end() : behind.find(name);
        if (!r.q && b == behind.end()) continue;
        const Found f = r.q ? Found{0, r.q, name} : b->second;  // (a reading where it stands, or behind a resize)
        if (!found || f.before(*found)) found = f;
      }
      return found;
    }
  };

  LeftOut left_out_readings() {
    LeftOut lo;
    const ::onnx::GraphProto& model = pl_.onnx_graph();
    lo.model = &model;
    const Graph& taken = *pl_.import_graph();
    auto left_out = [&](const ::onnx::NodeProto& n) {
      return n.output_size() > 0 && n.input_size() > 0 && !g_.has_node(n.output(0)) && taken.has_node(n.output(0));
    };
    auto nearest = [](const ::onnx::NodeProto& n) {
      if (n.op_type() != "Resize" && n.op_type() != "Upsample") return false;
      for (const auto& a : n.attribute())
        if (a.name() == "mode") return a.s() == "nearest";
      return true;  // (both operators sample the nearest by default)
    };
    for (int k = 0; k < model.node_size(); ++k) {
      const ::onnx::NodeProto& n = model.node(k);
      if (!left_out(n)) continue;
      if (nearest(n)) {
        lo.readers[n.input(0)].push_back({k, nullptr});
        continue;
      }
      for (const DeclaredInput& at : declared_inputs(n)) {
        auto value = [&](int i) {
          return i < n.input_size() && g_.has_node(n.input(i)) ? value_of(g_.node(n.input(i))) : nullptr;
        };
        const Tensor* scale = value(at.scale);
        const Tensor* zero = value(at.zero);
        const bool zero_given = at.zero < n.input_size() && !n.input(at.zero).empty();
        if (at.operand >= n.input_size() || n.input(at.operand).empty() || !scale || scale->size() != 1 ||
            (zero_given && (!zero || zero->size() != 1)))
          continue;
        lo.declared.push_back(Quantisation{*scale, zero ? *zero : Tensor::from_vector<int32_t>({0}, {1}), 0});
        lo.readers[n.input(at.operand)].push_back({k, &lo.declared.back()});
      }
    }
    for (int k = model.node_size() - 1; k >= 0; --k) {
      const ::onnx::NodeProto& n = model.node(k);
      if (left_out(n) && nearest(n))
        if (const auto f = lo.first(n.output(0))) lo.behind.emplace(n.output(0), LeftOut::Found{f->depth + 1, f->q, f->reader});
    }
    return lo;
  }

  // ---- codes a graph output gives: the quantisation they were made with ----

  // The moves whose codes a graph output gives, through moves: the output gives them as they are,
  // so they hold the quantisation their producers made them with (or that their first reader gave
  // codes that enter), and a reader that declares another re-reads them on its own branch, after
  // the output's path leaves it (a reader's quantisation given back along another branch stops
  // there: give). A join of them beside codes that hold none (constants) thus takes its operands'
  // at once, where elsewhere it waits for its reader's (carried).
  void find_given() {
    given_.clear();
    std::vector<std::string> todo;
    for (const auto& o : pl_.output_names())
      if (g_.has_node(o) && given_.insert(o).second) todo.push_back(o);
    while (!todo.empty()) {
      const std::string n = todo.back();
      todo.pop_back();
      const codes::Row* r = row(n);
      if (!r) continue;
      for (const auto& s : sources(n, *r))
        if (g_.has_node(s) && given_.insert(s).second) todo.push_back(s);
    }
  }

  // Whether `c` is a join whose codes a graph output gives (find_given) that joins codes `t` with
  // codes made in the graph with one scale: an operand that holds a quantisation, not entering
  // codes nor constants, as it is or through moves of one operand each. (Each join's operands are
  // traced once, and each move's origin once: joins of thousands, or of the links of one chain.)
  bool given_made(const std::string& c, const std::string& t) {
    auto it = made_.find(c);
    if (it == made_.end()) {
      StrList made;
      const codes::Row* r = row(c);
      if (r && given_.count(c) && !value_of(g_.node(c))) {
        const StrList src = sources(c, *r);
        if (src.size() >= 2)
          for (const auto& s : src)
            if (g_.has_node(s) && made.size() < 2 && (made.empty() || made.front() != s) && made_codes(origin(s)))
              made.push_back(s);
      }
      it = made_.emplace(c, std::move(made)).first;
    }
    for (const auto& s : it->second)
      if (s != t) return true;
    return false;
  }

  // The quantisation the first operand made in the graph with one scale of join `c`, a join a
  // graph output gives (made_at_), was made with (its origin's: a claim a reader made on the moves
  // between is taken back after the first readings), if it has one.
  std::optional<Quantisation> joined_made(const std::string& c) {
    const auto m = made_at_.find(c);
    const codes::Row* r = row(c);
    if (m == made_at_.end() || !r) return std::nullopt;
    const StrList src = sources(c, *r);
    return m->second < src.size() ? quantisation_of(g_.node(origin(src[m->second]))) : std::nullopt;
  }

  // The node codes `s` come from through moves of one operand each.
  const std::string& origin(const std::string& s) {
    std::vector<std::string> path;
    std::string n = s;
    for (;;) {
      if (const auto it = origins_.find(n); it != origins_.end()) {
        n = it->second;
        break;
      }
      const codes::Row* m = row(n);
      if (!m || value_of(g_.node(n))) break;
      const StrList from = sources(n, *m);
      if (from.size() != 1 || !g_.has_node(from.front())) break;
      path.push_back(n);
      n = from.front();
    }
    for (const auto& p : path) origins_.emplace(p, n);
    return origins_.emplace(s, n).first->second;
  }

  // Whether node `s`, where codes come from, made them with one scale (or `any_scales`, with the
  // quantisation it holds): not a move, nor entering codes, nor constants.
  bool made_codes(const std::string& s, bool any_scales = false) const {
    const NodeData& d = g_.node(s);
    if (row(s) || is_op(d, "external") || value_of(d)) return false;
    const auto q = quantisation_of(d);
    return q && (any_scales || q->entries() == 1);
  }

  // The quantisation reader `c` declares for codes `t`, if it declares one: a dequantise's own,
  // or the first claim of a QLinear operator (with its place among the reader's claims).
  struct Declared {
    Quantisation want;
    std::size_t operand = 0;
  };
  std::optional<Declared> declared(const std::string& c, const std::string& t) const {
    const NodeData& d = g_.node(c);
    if (is_op(d, "dequant")) {
      const std::string* x = str_at(d, "x");
      const auto q = x && *x == t ? quantisation_of(d) : std::nullopt;
      return q ? std::optional<Declared>(Declared{*q}) : std::nullopt;
    }
    if (const auto it = declared_.find(pair_key(c, t)); it != declared_.end()) return it->second;
    return std::nullopt;
  }
  static std::string pair_key(const std::string& reader, const std::string& codes) {
    std::string k;
    k.reserve(reader.size() + codes.size() + 1);
    return k.append(reader).append(1, '\0').append(codes);
  }

  // Whether node `n` reads node `s`.
  bool is_reading(const std::string& n, const std::string& s) const {
    return g_.has_node(n) && g_.has_node(s) && g_.has_edge(s, n);
  }

  // Whether node `n` holds quantisation `q`.
  bool holds(const std::string& n, const Quantisation& q) const {
    const auto has = quantisation_of(g_.node(n));
    return has && same_quantisation(*has, q);
  }

  // Reader `n`, a QLinear operator whose claim was taken back, reads the codes as it declares:
  // first the operands that read a re-reading of a claim taken back (each alone), then the others
  // that read the codes. One pass over its operands finds them all: a reading of every operand
  // that reads some codes reads those the readings of one operand leave, and a later reading of
  // the same codes finds them where the earlier one left them (re-read, or as they were).
  void read_declared(const std::string& n) {
    const auto it = readings_.find(n);
    if (it == readings_.end()) return;
    auto wants = std::move(it->second);
    readings_.erase(it);
    std::stable_partition(wants.begin(), wants.end(), [](const Reading& r) { return r.slot.has_value(); });
    Rewriter::Operands ops = rw_.operands(n);
    std::set<OperandSlot> own;
    for (const auto& r : wants)
      if (r.slot) own.insert(*r.slot);
    std::unordered_map<std::string, std::vector<OperandSlot>> rest;
    // (what each codes read as each quantisation are read from: one re-reading serves every
    // operand that declares it, however the claims on them were made)
    std::unordered_map<std::string, std::vector<std::pair<Quantisation, std::string>>> reads;
    auto read_as = [&](const std::string& codes, const Quantisation& want) {
      auto& made = reads[codes];
      for (const auto& [q, read] : made)
        if (same_quantisation(q, want)) return read;
      return made.emplace_back(want, give_or_reread(n, codes, want)).second;
    };
    for (const auto& r : wants) {
      std::vector<OperandSlot>* at = nullptr;
      std::vector<OperandSlot> one;
      if (r.slot) {
        if (ops.names(*r.slot, r.codes)) one.push_back(*r.slot);
        at = &one;
      } else {
        auto [found, fresh] = rest.try_emplace(r.codes);
        if (fresh)
          for (auto& slot : ops.naming(r.codes))
            if (!own.count(slot)) found->second.push_back(std::move(slot));
        at = &found->second;
      }
      if (at->empty()) continue;
      if (const std::string read = read_as(r.codes, r.want); read != r.codes) {
        for (const auto& slot : *at) ops.set(slot, read);
        at->clear();  // (they read `read` now)
      }
    }
  }

  // Removes `from`, which nothing reads now, and what it read that nothing else reads, back to
  // `keep`: a re-reading made of a claim's quantisation that is taken back.
  void erase_unread(const std::string& from, const std::string& keep) {
    std::unordered_set<std::string> gone;
    std::vector<std::string> todo = {from};
    while (!todo.empty()) {
      const std::string n = todo.back();
      todo.pop_back();
      if (n == keep || gone.count(n) || !g_.has_node(n) || rw_.is_graph_output(n)) continue;
      bool unread = true;
      for (const auto& c : rw_.consumers(n)) unread = unread && gone.count(c);
      if (!unread) continue;
      gone.insert(n);
      rw_.erase(n);
      for (const auto& p : g_.predecessors(n)) todo.push_back(p);
    }
    rw_.commit();
  }

  // ---- where a quantisation goes through a node that moves codes ----

  // The axis of `q` as a dimension of `shape`, where that dimension holds q's entries.
  static std::optional<std::size_t> holding_axis(const Quantisation& q, const IntList& shape) {
    if (q.axis < 0 || q.axis >= static_cast<int64_t>(shape.size()) ||
        shape[static_cast<std::size_t>(q.axis)] != q.entries())
      return std::nullopt;
    return static_cast<std::size_t>(q.axis);
  }

  // Entries the rule makes for node `n`: `count` of them, of q's types (with the index or numbers
  // they are made from), charged to the conversion's budget before they are made.
  void charge(const std::string& n, const Quantisation& q, int64_t count) {
    if (count <= 1) return;
    int64_t bytes = 0;
    if (__builtin_mul_overflow(count, int64_t{8}, &bytes) || __builtin_add_overflow(bytes, q.bytes_for(count), &bytes))
      bytes = -1;
    pl_.budget()->require(bytes, described(n) + ": a quantisation of " + std::to_string(count) + " entries");
  }

  // q with its entries as `e` picks them: q itself (along e's axis) where e keeps every entry in
  // its place, else a table of its own, charged to `n`.
  Quantisation picked(const std::string& n, const Quantisation& q, const AxisEntries& e) {
    if (e.form == AxisEntries::Form::Picks && e.start == 0 && e.step == 1 && e.extent == q.entries())
      return q.along(e.axis);
    charge(n, q, e.extent);
    return q.picked(e);
  }

  // Forward: the quantisation of the result of mover `n` (by row `r`) when operand `pos` (of `src`,
  // its operands) holds `given`; nullopt when no one axis of the result holds its entries.
  std::optional<Quantisation> mapped(const std::string& n, const codes::Row& r, const StrList& src, std::size_t pos,
                                     const Quantisation& given) {
    if (at_zero(r)) {
      charge(n, given, given.entries());
      return given.at_zero();
    }
    if (given.entries() == 1) return given;
    const IntList& in = g_.node(src.at(pos)).output_shape();
    if (!holding_axis(given, in)) return std::nullopt;
    const auto e = codes::forward(g_.node(n), shapes(src), pos, given.axis, g_.node(n).output_shape(),
                                  [&](int64_t i, int64_t k) { return given.same_entry(i, k); });
    // (an entry of the result that no entry of the operand gives: a pad's, of which nothing is known)
    if (!e || !e->whole()) return std::nullopt;
    return picked(n, given, *e);
  }

  // Backward: the quantisation each operand of mover `n` (of `src`) must hold for its result to
  // hold `given`; nullopt for one that no one axis can (a non-integer operand is left as it is).
  std::vector<std::optional<Quantisation>> wanted(const std::string& n, const codes::Row& r, const StrList& src,
                                                  const Quantisation& given) {
    std::vector<std::optional<Quantisation>> want(src.size());
    if (at_zero(r)) {
      for (std::size_t i = 0; i < src.size(); ++i)
        if (integer_codes(g_.node(src[i]))) {
          charge(n, given, given.entries());
          want[i] = given.at_zero();
        }
      return want;
    }
    const NodeData& d = g_.node(n);
    const IntList& out = d.output_shape();
    const std::vector<IntList> in = shapes(src);
    // One entry is each operand's too, unless a slice or pad keeps one of the entries its operand
    // holds along an axis (the one entry lies along it; the others stay the operand's).
    const bool picks = r.axes == codes::Axes::Slice || r.axes == codes::Axes::Pad;
    std::vector<std::optional<Quantisation>> has(src.size());
    bool per_axis = given.entries() > 1;
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (!integer_codes(g_.node(src[i]))) continue;
      has[i] = quantisation_of(g_.node(src[i]));
      const bool one_of_many = given.entries() == 1 && picks && has[i] && has[i]->entries() > 1 && has[i]->axis >= 0 &&
                               has[i]->axis < static_cast<int64_t>(out.size()) &&
                               out[static_cast<std::size_t>(has[i]->axis)] == 1;
      per_axis = per_axis || one_of_many;
      if (given.entries() == 1 && !one_of_many) want[i] = given;
    }
    if (!per_axis) return want;
    // (slices and pads have one operand)
    const Quantisation q = given.entries() == 1 ? given.along(has.front()->axis) : given;
    if (!holding_axis(q, out)) {
      for (std::size_t i = 0; i < src.size(); ++i) want[i] = std::nullopt;
      return want;
    }
    const auto each = codes::backward_each(d, in, q.axis, out, [&](int64_t i, int64_t k) { return q.same_entry(i, k); });
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (!integer_codes(g_.node(src[i]))) continue;
      const auto& e = each[i];
      if (!e) {
        want[i] = std::nullopt;
      } else if (e->extent == 1 && e->form == AxisEntries::Form::Picks && e->axis == 0 && e->count > 1 &&
                 r.axes == codes::Axes::Broadcast) {
        // Entries repeated from one: the operand holds one quantisation for all of them.
        want[i] = q.picked({0}, 0);
      } else if (picks) {
        want[i] = entries_kept(n, q, *e, has[i], in[i][static_cast<std::size_t>(e->axis)]);
      } else {
        want[i] = picked(n, q, *e);
      }
    }
    return want;
  }

  // Backward through a slice or pad: the operand's `extent` entries along e's axis, each the entry
  // of q it goes to, or (an entry the result leaves out) what the operand holds there (`has`, when
  // it holds as many along that axis), else q's first.
  Quantisation entries_kept(const std::string& n, const Quantisation& q, const AxisEntries& e,
                            const std::optional<Quantisation>& has, int64_t extent) {
    const bool keeps = has && has->entries() == extent && has->axis == q.axis;
    charge(n, q, extent);
    auto entries = [&](const Tensor& read, const Tensor& held) {
      Tensor v(DType::Float64, {extent});
      const std::span<double> out = v.mutable_values<double>();
      for (int64_t i = 0; i < extent; ++i) {
        const int64_t j = e.from(i);
        out[static_cast<std::size_t>(i)] = j >= 0 ? read.double_at(read.size() == 1 ? 0 : j)
                                           : keeps ? held.double_at(held.size() == 1 ? 0 : i)
                                                   : read.double_at(0);
      }
      return kernels::cast(v, read.dtype());
    };
    return Quantisation{entries(q.scale, keeps ? has->scale : q.scale), entries(q.zero, keeps ? has->zero : q.zero),
                        q.axis};
  }

  // The quantisation `n` carries from the codes it moves, when they hold one: a join holds the
  // entries of its operands along the join axis, or (one scale each) the first operand's, which
  // the others are re-read to; none while an operand holds none (see run).
  std::optional<Quantisation> carried(const std::string& n, const codes::Row& r) {
    const StrList src = sources(n, r);
    std::vector<std::optional<Quantisation>> held;
    for (const auto& s : src) held.push_back(quantisation_of(g_.node(s)));
    if (src.size() == 1) return held[0] ? mapped(n, r, src, 0, *held[0]) : std::nullopt;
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
    // join's), unless a graph output gives the join's codes (find_given).
    if (along || (!all && waiting_ && !given_.count(n))) return std::nullopt;
    // (a join a graph output gives holds the quantisation of the codes made in the graph that it
    // joins, whatever the codes that enter beside them hold: their first reader's, read again)
    if (const auto m = made_at_.find(n); m != made_at_.end() && held[m->second]) return held[m->second];
    for (const auto& h : held)
      if (h) return h;
    return std::nullopt;
  }

  // ---- changes ----

  // Node `n` takes `q` (a copy of its own, charged where it has several entries); it and its readers
  // are visited again (schedule_visit).
  void quantise_and_revisit(const std::string& n, const Quantisation& q) {
    if (q.entries() > 1)
      pl_.budget()->require(q.bytes_for(q.entries()),
                            described(n) + ": a quantisation of " + std::to_string(q.entries()) + " entries");
    rw_.copy_quantisation(quantisation_keys(q), n);
    schedule_visit(n);
    for (const auto& c : rw_.consumers(n)) schedule_visit(c);
  }

  // What reader `n` reads in place of its operand `s` when it declares `want` for s's codes: s
  // itself, given `want` when it holds no quantisation (and so are the codes it moves, back to
  // their producer), or a re-reading of s that it adds. A relu given `want` holds its codes at
  // zero point 0 (give): n reads them re-read as it declares.
  std::string give_or_reread(const std::string& n, const std::string& s, const Quantisation& want) {
    const std::optional<Quantisation> has = quantisation_of(g_.node(s));
    if (!has) {
      give(s, want);
      if (holds(s, want)) return s;
      return quantised_reading(pl_, s, want, described(n));
    }
    if (same_quantisation(*has, want)) return s;
    // (codes whose entries all read alike are read as they are)
    return quantised_reading(pl_, s, want, described(n));
  }

  // Mover `n` (by row `r`) reads `read` in place of its operands `src` (the same list but where
  // give_or_reread gave another node): the operand list is set once.
  void set_sources(const std::string& n, const codes::Row& r, const StrList& src, const StrList& read) {
    if (read == src) return;
    if (r.data == "values") rw_.set_operand_list(n, "values", read);
    else rw_.set_operand(n, r.data, read.front());
  }

  // Codes that hold no quantisation take `q`: what moves them takes it back to where they come
  // from. (A list, not a recursion: a chain of moves may be as long as the model.) Codes given one
  // meanwhile by another path keep it; their reader re-reads them when it is visited again. It
  // goes no further back than where a graph output's path leaves (find_given): the codes the output
  // gives hold their own, and the move that leaves re-reads them when it is visited.
  void give(const std::string& first, const Quantisation& q) {
    std::vector<std::pair<std::string, Quantisation>> todo = {{first, q}};
    while (!todo.empty()) {
      const auto [s, want] = std::move(todo.back());
      todo.pop_back();
      if (quantisation_of(g_.node(s))) continue;
      const codes::Row* r = row(s);
      const Quantisation held = r && at_zero(*r) ? want.at_zero() : want;
      quantise_and_revisit(s, held);
      if (!r || value_of(g_.node(s))) continue;
      const StrList src = sources(s, *r);
      StrList read = src;
      const auto back = wanted(s, *r, src, held);
      for (std::size_t i = 0; i < src.size(); ++i) {
        if (!integer_codes(g_.node(src[i]))) continue;
        if (!back[i]) refuse_backward(s, *r, held);
        if (!quantisation_of(g_.node(src[i]))) {
          if (!given_.count(src[i]) || given_.count(s)) todo.emplace_back(src[i], *back[i]);
        } else {
          read[i] = give_or_reread(s, src[i], *back[i]);
        }
      }
      set_sources(s, *r, src, read);
    }
  }

  void visit(const std::string& n) {
    read_declared(n);
    const NodeData& d = g_.node(n);
    if (is_op(d, "dequant")) {
      // A dequantise reads the codes it is given with its own scale and zero point.
      const std::string* x = str_at(d, "x");
      const auto q = quantisation_of(d);
      if (!x || !q || !integer_codes(g_.node(*x))) return;
      const std::string codes = *x;
      if (const std::string read = give_or_reread(n, codes, *q); read != codes) rw_.set_operand(n, "x", read);
      return;
    }
    const codes::Row* r = row(n);
    if (!r) return;
    const std::optional<Quantisation> own = quantisation_of(d);
    std::optional<Quantisation> q = own ? own : carried(n, *r);
    if (!q) return;
    if (value_of(d)) {
      // Codes known now keep the quantisation they hold; they read nothing at run time.
      if (!own) quantise_and_revisit(n, *q);
      return;
    }
    if (at_zero(*r) && own && !same_quantisation(*own, own->at_zero())) {
      // Read with another zero point than 0: the relu's codes are re-read for its readers.
      const std::vector<std::string> readers = rw_.consumers(n);
      charge(n, *own, own->entries());
      quantise_and_revisit(n, own->at_zero());
      const std::string read = quantised_reading(pl_, n, *own, described(n));
      for (const auto& c : readers) rw_.replace_operand(c, n, read);
      q = own->at_zero();
    } else if (!own) {
      quantise_and_revisit(n, *q);
    }
    const StrList src = sources(n, *r);
    StrList read = src;
    const auto want = wanted(n, *r, src, *q);
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (!integer_codes(g_.node(src[i]))) continue;
      if (!want[i]) refuse_backward(n, *r, *q);
      read[i] = give_or_reread(n, src[i], *want[i]);
    }
    set_sources(n, *r, src, read);
  }

  // ---- what is refused ----

  // A node that moves codes of a quantisation holds it, unless no one axis of its result can (a
  // pool's windows that mix entries of other scales, a reshape that splits them).
  void require_carried(const std::string& n) {
    const codes::Row* r = row(n);
    if (!r || quantisation_of(g_.node(n))) return;
    for (const auto& s : sources(n, *r)) {
      const auto q = quantisation_of(g_.node(s));
      if (!q) continue;
      const IntList& in = g_.node(s).output_shape();
      const IntList& out = g_.node(n).output_shape();
      if (r->axes == codes::Axes::Window && in == out) refuse_window(n, *q);
      throw ValueError(described(n) + " moves codes quantised with " + quantisation_text(*q) + " of " + shape_text(in) +
                       " to " + shape_text(out) + ", where no one axis holds their entries");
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

  // An operator of the standard sets whose layer computes on real values, where the operator
  // computes on integers: codes it reads, or an integer result read as codes, would be taken for
  // the values they stand for. (A value known now is computed already, by the operator's own
  // arithmetic.)
  void require_real_values(const std::string& n) {
    const NodeData& d = g_.node(n);
    const auto it = op_types_.find(n);
    if (it == op_types_.end() || declaring_.count(n) || custom_.count(n) || value_of(d)) return;
    if (!str_at(d, "op") || codes::role(g_, d) != codes::Role::Computes) return;
    auto codes_of = [&](const std::string& s) {
      const NodeData& sd = g_.node(s);
      return integer_codes(sd) ? quantisation_of(sd) : std::nullopt;
    };
    for (const auto& key : find_op(d.op()) ? find_op(d.op())->operands : std::vector<std::string_view>{}) {
      const Value* v = d.find(key);
      if (!v) continue;
      StrList read;
      if (const auto* one = std::get_if<std::string>(v)) read.push_back(*one);
      else if (const auto* list = std::get_if<StrList>(v)) read = *list;
      for (const auto& s : read)
        if (g_.has_node(s))
          if (const auto q = codes_of(s))
            throw ValueError(described(n) + " computes on the integers of codes ('" + model_node(g_, s) +
                             "', quantised with " + quantisation_text(*q) +
                             "), which is not converted: the file computes on the values codes stand for");
    }
    if (const auto q = codes_of(n))
      throw ValueError(described(n) + " computes integers that are read as codes quantised with " +
                       quantisation_text(*q) +
                       ", which is not converted: the file computes on the values codes stand for");
  }

  // A pool that keeps the extent of the axis its codes are quantised along, whose windows mix
  // entries of other scales or zero points: the maximum of their codes is none of their values'.
  [[noreturn]] void refuse_window(const std::string& n, const Quantisation& q) {
    throw ValueError(described(n) + " pools codes quantised with " + quantisation_text(q) + " of " +
                     shape_text(g_.node(n).output_shape()) +
                     ": its windows take the maximum of codes of other scales or zero points");
  }

  [[noreturn]] void refuse_backward(const std::string& n, const codes::Row& r, const Quantisation& q) {
    const IntList& in = g_.node(sources(n, r).front()).output_shape();
    if (r.axes == codes::Axes::Window && in == g_.node(n).output_shape()) refuse_window(n, q);
    const std::string from = shape_text(in);
    throw ValueError(described(n) + " moves codes read with " + quantisation_text(q) + " of " +
                     shape_text(g_.node(n).output_shape()) + ", which no one axis of " + from + " holds");
  }

  Protolift& pl_;
  const Graph& g_;
  Rewriter rw_;
  // The operator of each node of the model, by its first output; those that read codes by the
  // quantisation they declare, and those of a custom operator set.
  std::unordered_map<std::string_view, std::string_view> op_types_;
  std::unordered_set<std::string_view> declaring_, custom_;
  // The readings of codes the import's claims record, by reader, until the reader is visited:
  // the codes, the quantisation it declares, and the re-reading of a claim's quantisation it reads
  // instead (where that claim was taken back).
  struct Reading {
    std::string codes;
    Quantisation want;
    std::optional<OperandSlot> slot;  // the one operand it reads them in (a claim taken back), or every one
    std::string reader;
  };
  std::unordered_map<std::string, std::vector<Reading>> readings_;
  // The first claim of each reader on each codes it reads, directly or through a re-reading
  // (pair_key).
  std::unordered_map<std::string, Declared> declared_;
  // Joins' operands made in the graph with one scale (given_made); each move's origin.
  std::unordered_map<std::string, StrList> made_;
  std::unordered_map<std::string, std::string> origins_;
  std::unordered_map<std::string, std::size_t> made_at_;
  // Whether a join whose operands do not all hold a quantisation waits for its readers (carried).
  bool waiting_ = true;
  // The nodes whose codes a graph output gives, through moves (find_given).
  std::unordered_set<std::string> given_;
  // The walk: the topological order and each node's place in it, the round's due nodes (by place,
  // the least first) and the next round's, and the place of the node being visited.
  std::vector<std::string> order_;
  std::unordered_map<std::string_view, std::size_t> position_;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> now_;
  std::vector<std::size_t> next_;
  std::vector<char> due_now_, due_next_;
  std::size_t at_ = 0;
};

}  // namespace

void carry_codes(Protolift& pl) { CodeCarrier(pl).run(); }

}  // namespace oxa::protolift
