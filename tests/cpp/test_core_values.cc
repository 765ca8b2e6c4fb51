#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "oxa/core/errors.h"
#include "oxa/core/node_data.h"
#include "oxa/core/pages.h"
#include "oxa/core/quantisation.h"
#include "oxa/core/tensor.h"
#include "oxa/core/value.h"
#include "support.h"

namespace oxa {
namespace {

using test::quant_entry;

TEST(NodeData, KeepsKeyOrderAndReplacesInPlace) {
  NodeData d{{"op", std::string("conv")}, {"stride", IntList{1, 2, 2, 1}}};
  d.set("groups", int64_t{1});
  d.set("op", std::string("dense"));
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "stride", "groups"}));
  // A walk over a writable map may write values but never keys, which the lookups go by.
  for (auto& [key, value] : d) {
    static_assert(std::is_const_v<std::remove_reference_t<decltype(key)>>);
    if (key == "groups") value = int64_t{2};
  }
  EXPECT_EQ(d.get_int("groups"), 2);
  NodeData other{{"groups", int64_t{4}}, {"bias", std::string("b")}};
  d.update(other);
  EXPECT_EQ(d.get_int("groups"), 4);
  EXPECT_EQ(d.size(), 4u);
  EXPECT_TRUE(d.erase("bias"));
  EXPECT_FALSE(d.erase("bias"));
}

TEST(NodeData, LookupsAgreeWithAnOrderedModelThroughSetsErasuresCopiesAndMoves) {
  // Keys of one length and first and last letters (alike in every cheap summary of a key), the
  // empty key, and more keys than a map summarises up front.
  std::vector<std::string> pool = {"", "x", "op", "a_b", "a_c", "a_d", "aab", "abb", "acb", "output_shape",
                                   "np_tensor", "activation", "datatype", "quant_axis", "zero_point"};
  for (int i = 0; i < 12; ++i) pool.push_back("k" + std::to_string(i) + "k");
  NodeData d;
  std::vector<std::pair<std::string, int64_t>> model;
  uint32_t r = 12345;
  auto next = [&] { return r = r * 1103515245u + 12345u, (r >> 8); };
  for (int step = 0; step < 6000; ++step) {
    const std::string& k = pool[next() % pool.size()];
    auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == k; });
    switch (next() % 7) {
      case 0:
      case 1:
        // (a key of the quantisation through its writer, as NodeData refuses it)
        EXPECT_EQ(is_quant_key(k) ? erase_quant_key(d, k) : d.erase(k), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      case 2: {  // through a copy, then a move
        NodeData c(d);
        d = NodeData();
        NodeData m(std::move(c));
        d = m;
        break;
      }
      default:
        if (is_quant_key(k)) set_quant_key(d, k, int64_t{step});
        else d.set(k, int64_t{step});
        if (it != model.end()) it->second = step;
        else model.emplace_back(k, step);
    }
    ASSERT_EQ(d.size(), model.size());
    std::size_t i = 0;
    for (const auto& [key, v] : std::as_const(d)) {
      EXPECT_EQ(key, model[i].first);
      EXPECT_EQ(std::get<int64_t>(v), model[i].second);
      ++i;
    }
    for (const auto& key : pool) {
      auto m = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      const Value* v = std::as_const(d).find(key);
      ASSERT_EQ(v != nullptr, m != model.end()) << "step " << step << " key '" << key << "'";
      if (v) {
        EXPECT_EQ(std::get<int64_t>(*v), m->second);
      }
    }
  }
}

// Entries share one copy of each key with every map of the process, up to a cap; keys met past
// it are the entries' own. Maps built on several threads at once, with keys in common and keys of
// their own, more than the shared table takes, keep every key and value through copies, updates,
// moves and erasures.
TEST(NodeData, KeysBeyondTheSharedTableAndFromSeveralThreadsStayTheirOwn) {
  constexpr int kThreads = 4, kKeys = 3000;
  std::vector<std::string> failures(kThreads);
  auto build = [&](int t) {
    NodeData d;
    for (int i = 0; i < kKeys; ++i) {
      d.set("common_" + std::to_string(i), int64_t{i});
      d.set("t" + std::to_string(t) + "_key_" + std::to_string(i), int64_t{t * kKeys + i});
    }
    NodeData c(d), u{{"first", int64_t{-1}}};
    u.update(c);
    for (int i = 0; i < kKeys; i += 2) c.erase("common_" + std::to_string(i));
    d = std::move(c);
    std::string& bad = failures[t];
    if (u.size() != 2 * kKeys + 1 || d.size() != 2 * kKeys - kKeys / 2) bad = "sizes";
    for (int i = 0; i < kKeys && bad.empty(); ++i) {
      const std::string own = "t" + std::to_string(t) + "_key_" + std::to_string(i);
      const Value* v = std::as_const(d).find(own);
      const Value* w = std::as_const(u).find("common_" + std::to_string(i));
      if (!v || std::get<int64_t>(*v) != t * kKeys + i || !w || std::get<int64_t>(*w) != i) bad = own;
      if ((std::as_const(d).find("common_" + std::to_string(i)) != nullptr) != (i % 2 == 1)) bad = "erase " + own;
    }
    std::size_t i = 0;
    for (const auto& [key, v] : std::as_const(u))
      if (i++ == 2 * kKeys && (key != "t" + std::to_string(t) + "_key_" + std::to_string(kKeys - 1) ||
                               std::get<int64_t>(v) != t * kKeys + kKeys - 1))
        bad = "order";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(build, t);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(NodeData, TypedReadsNameTheKeyOnFailure) {
  NodeData d{{"flag", true}, {"n", int64_t{3}}, {"f", 0.5}, {"empty", FloatList{}},
             {"name", std::string("x")}};
  EXPECT_EQ(d.get_int("flag"), 1);
  EXPECT_DOUBLE_EQ(d.get_float("n"), 3.0);
  EXPECT_TRUE(d.get_ints("empty").empty());
  try {
    d.get_int("missing");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "missing");
  }
  try {
    d.get_int("name");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'name'"), std::string::npos);
  }
  EXPECT_THROW(d.get_str("f"), ValueError);
  EXPECT_THROW(d.get_tensor("n"), ValueError);
}

// Context travels beside a fixed message; copies of an exception share it.
TEST(NodeData, QuantisationCopiesAsAskedAndHoldsEachTableOnce) {
  const Tensor scale = Tensor::from_vector<float>({0.5F}, {1});
  const Tensor zero = Tensor::from_vector<int8_t>({3}, {1});
  NodeData set_once;  // through the one door: its tables read-only, shared by whoever copies them
  set_quantisation(set_once, {scale, zero, 1});
  EXPECT_FALSE(set_once.get_tensor("quant_scale").shares_memory(scale));  // (a writable one copied once)
  const NodeData axis_only{quant_entry("quant_axis", int64_t{2})};
  struct Row {
    const NodeData* from;
    QuantCopy which;
    std::vector<std::string> keys;  // on the target afterwards (it starts with "op" only)
    bool shared;                    // whether the target holds the source's own scale
  };
  for (const Row& r : {Row{&set_once, QuantCopy::Present, {"op", "quant_scale", "zero_point", "quant_axis"}, true},
                       Row{&set_once, QuantCopy::Complete, {"op", "quant_scale", "zero_point", "quant_axis"}, true},
                       Row{&axis_only, QuantCopy::Present, {"op", "quant_axis"}, false},
                       Row{&axis_only, QuantCopy::Complete, {"op"}, false}}) {
    NodeData to{{"op", std::string("relu")}};
    copy_quantisation(*r.from, to, r.which);
    std::vector<std::string> keys;
    for (const auto& [k, v] : to) keys.push_back(k);
    EXPECT_EQ(keys, r.keys);
    if (const Value* s = to.find("quant_scale")) {
      Tensor held = std::get<Tensor>(*s);
      const Tensor& source = r.from->get_tensor("quant_scale");
      EXPECT_TRUE(held.equals(scale));
      EXPECT_EQ(held.shares_memory(source), r.shared);
      EXPECT_FALSE(held.writable());
      // A rescale of one holder's table leaves every other holder's as it was (copy on write).
      held.mutable_values<float>()[0] = 2.0F;
      EXPECT_EQ(source.double_at(0), 0.5);
      EXPECT_EQ(std::get<Tensor>(*to.find("quant_scale")).double_at(0), 0.5);
    }
    drop_quantisation(to);
    EXPECT_EQ(to.size(), 1u);
  }
  // Each key alone (a read-only table given as it is), and the axis moved as a transpose moves its
  // dimension (or left where the transpose does not hold it).
  NodeData d;
  set_quant_scale(d, scale.read_only());
  set_zero_point(d, zero);
  set_quant_axis(d, 1);
  EXPECT_TRUE(d.get_tensor("quant_scale").shares_memory(scale));
  EXPECT_FALSE(d.get_tensor("zero_point").shares_memory(zero));
  EXPECT_TRUE(transpose_quant_axis(d, {0, 2, 3, 1}));
  EXPECT_EQ(d.get_int("quant_axis"), 3);
  EXPECT_FALSE(transpose_quant_axis(d, {1, 0}));
  EXPECT_EQ(d.get_int("quant_axis"), 3);
  set_quant_axis(d, -1);  // (counted from the end: the last dimension)
  EXPECT_TRUE(transpose_quant_axis(d, {0, 3, 1, 2}));
  EXPECT_EQ(d.get_int("quant_axis"), 1);
  EXPECT_TRUE(quantisation_keys({scale, zero.read_only(), 0}).get_tensor("zero_point").shares_memory(zero));
  // One scale and zero point run along no axis: 0, as the file records it (with `only`, that axis
  // alone); several keep theirs.
  struct Settled {
    Tensor scale, zero;
    int64_t axis;
    std::optional<int64_t> only;
    int64_t settled;
  };
  const Tensor two = Tensor::from_vector<float>({0.5F, 0.25F}, {2});
  const Tensor zeros = Tensor::from_vector<int8_t>({0, 1}, {2});
  for (const Settled& r : {Settled{scale, zero, 3, {}, 0}, Settled{scale, zero, 3, 1, 3}, Settled{scale, zero, 1, 1, 0},
                           Settled{two, zero, 3, {}, 3}, Settled{scale, zeros, 1, 1, 1}}) {
    NodeData q = quantisation_keys({r.scale, r.zero, r.axis});
    settle_quant_axis(q, r.only);
    EXPECT_EQ(q.get_int("quant_axis"), r.settled) << r.axis;
  }
}

// A key of a node's quantisation named as the program runs (a plug-in's, an attribute copied by
// its name) is refused by every writer but the quantisation's own, which share each table they are
// given read-only; one spelt in the code does not compile (the QuantKey tests of
// tests/cpp/CMakeLists.txt).
TEST(NodeData, QuantisationKeysAreWrittenByTheirWritersAlone) {
  const Tensor handed = Tensor::from_vector<float>({0.5F}, {1});
  for (std::string_view k : kQuantKeys) {
    const std::string key(k);  // (named as the program runs)
    NodeData d{{"op", std::string("relu")}};
    EXPECT_THROW(d.set(key, handed), ValueError) << key;
    EXPECT_THROW((NodeData{{key, handed}}), ValueError) << key;
    EXPECT_EQ(d.size(), 1u);
    set_quant_key(d, key, handed);
    EXPECT_FALSE(d.get_tensor(key).writable()) << key;
    EXPECT_FALSE(d.get_tensor(key).shares_memory(handed)) << key;
    EXPECT_THROW(d.set(key, handed), ValueError) << key;
    EXPECT_THROW(d.erase(key), ValueError) << key;
    EXPECT_TRUE(erase_quant_key(d, key)) << key;
    EXPECT_FALSE(erase_quant_key(d, key)) << key;
  }
  NodeData d;
  EXPECT_THROW(set_quant_key(d, "axis", int64_t{0}), ValueError);  // (the writers take these keys alone)
  EXPECT_THROW(erase_quant_key(d, "axis"), ValueError);
}

// A model file's table is made once however many tensors name it, charged to the budget the first
// time; a table the budget does not allow is refused, naming it.
TEST(Quantisation, FileTablesAreMadeOnceAndCharged) {
  ValueBudget budget(0);
  FileTables tables;
  int made = 0;
  const char source[2] = {};
  auto make = [&] {
    ++made;
    return Quantisation{Tensor::from_vector<float>({0.5F}, {1}), Tensor::from_vector<int64_t>({0}, {1}), 0};
  };
  const int64_t left = budget.left();
  const Quantisation& first = tables.made(&source[0], 12, budget, "table 0", make);
  const Quantisation& again = tables.made(&source[0], 12, budget, "table 0", make);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(budget.left(), left - 12);
  try {
    tables.made(&source[1], left, budget, "the quantisation of tensor 't'", make);
    FAIL() << "a table past the budget was made";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("the quantisation of tensor 't'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(made, 1);
}

// Where a reshape puts one value per entry of an axis, checked element by element: every element
// of the reshaped tensor must find, at its index along the axis returned, the value its index along
// the original axis had.
TEST(Quantisation, ReshapedAxisHoldsEveryElementsValue) {
  struct Row {
    IntList from;
    int64_t axis;
    std::vector<int> values;  // one per entry of the axis
    IntList to;
    int64_t found;  // the axis of `to`, or -1: none holds them
  };
  const std::vector<int> four = {7, 8, 9, 10};
  std::vector<int> sixty, blocks;
  for (int j = 0; j < 60; ++j) sixty.push_back(j), blocks.push_back(j / 15);
  for (const Row& r : {Row{{1, 4, 3, 5}, 1, four, {1, 60}, 1},   // each of the 60 entries has its channel's
                       Row{{1, 4, 3, 5}, 1, four, {4, 15}, 0},   // the channels first
                       Row{{1, 4, 3, 5}, 1, four, {1, 4, 15}, 1},
                       Row{{1, 4, 3, 5}, 1, four, {1, 3, 4, 5}, -1},
                       Row{{1, 60}, 1, blocks, {1, 4, 3, 5}, 1},   // equal values within a channel
                       Row{{1, 60}, 1, sixty, {1, 4, 3, 5}, -1},
                       Row{{-1, 4, 3, 5}, 1, four, {-1, 60}, 1},   // an unknown batch does not matter
                       Row{{1, 4, -1}, 1, four, {1, 4, -1}, -1}}) {  // an unknown extent after the axis does
    const auto e = reshaped_axis(r.from, r.axis, r.to, [&](int64_t i, int64_t k) {
      return r.values[static_cast<std::size_t>(i)] == r.values[static_cast<std::size_t>(k)];
    });
    ASSERT_EQ(e ? e->axis : -1, r.found) << shape_text(r.from) << " to " << shape_text(r.to);
    if (!e) continue;
    auto inner = [](const IntList& s, std::size_t k) {
      int64_t p = 1;
      for (std::size_t i = k + 1; i < s.size(); ++i) p *= s[i];
      return p;
    };
    const int64_t in_a = inner(r.from, static_cast<std::size_t>(r.axis)), in_b = inner(r.to, static_cast<std::size_t>(e->axis));
    const int64_t n_a = r.from[static_cast<std::size_t>(r.axis)], n_b = r.to[static_cast<std::size_t>(e->axis)];
    ASSERT_EQ(e->extent, n_b);
    for (int64_t i = 0; i < 3 * 60; ++i)
      EXPECT_EQ(r.values[static_cast<std::size_t>((i / in_a) % n_a)],
                r.values[static_cast<std::size_t>(e->from((i / in_b) % n_b))]);
  }
}

// Telling where a reshape puts an axis reads at most 2^20 runs of elements in one call, over every
// dimension it tries, whatever the rank of either shape, and asks whether two entries are alike
// no more often.
TEST(Quantisation, ReshapedAxisAsksABoundedNumberOfQuestionsPerCall) {
  // 65,536 entries alike but for the last, reshaped to rank 201: each dimension meets the last one
  // beside the others only at the end of its period, 65,536 runs or so.
  IntList to(201, 1);
  for (std::size_t k = 0; k < 16; ++k) to[k * 12] = 2;
  to.back() = 2;
  const IntList from = {1, 65536, 2};
  int64_t asked = 0;
  const auto e = reshaped_axis(from, 1, to, [&](int64_t i, int64_t k) {
    ++asked;
    return i == k || (i != 65535 && k != 65535);
  });
  EXPECT_FALSE(e);
  EXPECT_LE(asked, int64_t{1} << 20);
}

// A quantisation read entry by entry: reshaped, its entries are picked along the axis found, and
// holds_reshaped tells the same without making them; alike entries read as one.
TEST(Quantisation, ReshapedEntriesArePickedAndToldWithoutMakingThem) {
  const Quantisation q{Tensor::from_vector<float>({0.1F, 0.2F, 0.3F, 0.4F}, {4}),
                       Tensor::from_vector<int8_t>({1, 2, 3, 4}, {4}), 1};
  const auto moved = reshaped_quantisation(q, {1, 4, 3}, {1, 12});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->axis, 1);
  EXPECT_EQ(moved->zero.to_doubles(), (std::vector<double>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}));
  EXPECT_EQ(moved->scale.dtype(), DType::Float32);
  EXPECT_TRUE(holds_reshaped(q, {1, 4, 3}, {1, 12}, *moved));
  Quantisation other = *moved;
  other.zero = moved->zero.clone();
  other.zero.mutable_values<int8_t>()[5] = 9;
  EXPECT_FALSE(holds_reshaped(q, {1, 4, 3}, {1, 12}, other));
  EXPECT_FALSE(holds_reshaped(q, {1, 4, 3}, {1, 12}, moved->along(0)));
  EXPECT_FALSE(q.alike());
  const Quantisation alike{Tensor::from_vector<float>({0.5F, 0.5F}, {2}), Tensor::from_vector<int8_t>({3}, {1}), 1};
  EXPECT_TRUE(alike.alike());
  EXPECT_EQ(alike.single_when_alike().scale.shape(), (Shape{1}));
  EXPECT_EQ(alike.zero_at(1), 3.0);
  EXPECT_EQ(q.range(1, 2, 0).scale.to_doubles(), (std::vector<double>{0.2F, 0.3F}));
  EXPECT_EQ(q.bytes_for(10), 10 * 4 + 10 * 1);
}

TEST(Quantisation, MisfitsOfScalesAndShapeAreNamed) {
  EXPECT_EQ(quantisation_misfit({2, 1, 1, 5}, 5, 5, 3), "");
  EXPECT_EQ(quantisation_misfit({2, 1, 1, 5}, 5, 5, 1), "5 entries along axis 1, of extent 1");
  EXPECT_EQ(quantisation_misfit({2, 5}, 5, 1, std::nullopt), "5 entries without an axis");
  EXPECT_EQ(quantisation_misfit({5}, 5, 1, std::nullopt), "");  // a vector's scales run along it
  EXPECT_EQ(quantisation_misfit({2, 5}, 1, 1, 9), "");           // one scale: the axis has no use
  EXPECT_EQ(quantisation_misfit({-1, 5}, 7, 1, 0), "");          // an unknown extent passes
  EXPECT_EQ(quantisation_misfit({2, 5}, 5, 3, 1), "5 scales with 3 zero points");
}

TEST(Errors, NotesAndArgumentsLeaveTheMessageAlone) {
  ValueError e("Improper Reshape");
  e.add_note("while importing node 'r' (RESHAPE)");
  ValueError copy = e;
  EXPECT_STREQ(copy.what(), "Improper Reshape");
  EXPECT_EQ(copy.notes(), std::vector<std::string>{"while importing node 'r' (RESHAPE)"});
  EXPECT_FALSE(copy.int_argument());

  KeyError k(int64_t{18});
  EXPECT_STREQ(k.what(), "18");
  EXPECT_EQ(k.int_argument(), 18);
  EXPECT_TRUE(k.notes().empty());

  ValueError t("Numpy NDArray has unsupported type:", DTypeArg{"float16"});
  EXPECT_STREQ(t.what(), "Numpy NDArray has unsupported type: float16");
  EXPECT_EQ(t.text(), "Numpy NDArray has unsupported type:");
  EXPECT_EQ(t.dtype_argument(), "float16");
}

TEST(Values, EqualityAndReprKeepKindsApart) {
  EXPECT_FALSE(value_equals(Value{int64_t{1}}, Value{1.0}));
  EXPECT_FALSE(value_equals(Value{int64_t{1}}, Value{true}));
  EXPECT_TRUE(value_equals(Value{Tensor::from_vector<int32_t>({1, 2}, {2})},
                           Value{Tensor::from_vector<int32_t>({1, 2}, {2})}));
  EXPECT_FALSE(value_equals(Value{Tensor::from_vector<int32_t>({1, 2}, {2})},
                            Value{Tensor::from_vector<int32_t>({1, 2}, {1, 2})}));
  EXPECT_EQ(value_repr(Value{2.0}), "2.0");
  EXPECT_EQ(value_repr(Value{IntPairList{{1, 2}}}), "[(1, 2)]");
  EXPECT_EQ(value_repr(Value{StrList{"a"}}), "['a']");
}

// Buffers of a huge page or more start on a huge-page boundary; every byte asked for is there,
// and a new tensor in such a buffer is zero-filled like a small one.
TEST(Pages, LargeBuffersStartOnAHugePageAndHoldEveryByte) {
  const std::size_t huge = huge_page_size() ? huge_page_size() : std::size_t{2} << 20;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, huge - 1, huge, 3 * huge + 5, 8 * huge - 1}) {
    auto b = new_buffer(n);
    ASSERT_TRUE(b) << n;
    if (huge_page_size() && n >= huge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % huge, 0u) << n;
    }
    std::memset(b.get(), 0x5a, n);
    EXPECT_TRUE(std::all_of(b.get(), b.get() + n, [](std::byte x) { return x == std::byte{0x5a}; })) << n;
  }
  Tensor t(DType::Float32, {static_cast<int64_t>(huge / 4 + 3)});
  const auto v = t.values<float>();
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; }));
}

// A freed buffer of the pool's sizes stays mapped and serves the next buffer of its size class;
// one too large to keep goes back at once, the pool keeps no more than its cap, and
// release_buffers empties it.
TEST(Pages, FreedBuffersAreKeptAndServeTheNextOfTheirSize) {
  release_buffers();
  const std::size_t medium = (std::size_t{3} << 20) + 17;
  const std::byte* first;
  {
    auto b = new_buffer(medium);
    first = b.get();
    std::memset(b.get(), 0x11, medium);
  }
  const std::size_t kept = kept_buffer_bytes();
  EXPECT_GE(kept, medium);
  EXPECT_LE(kept, medium + medium / 4);
  {
    auto again = new_buffer(medium - 5);  // the same size class
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(kept_buffer_bytes(), 0u);
    auto other = new_buffer(medium / 2);  // another one: mapped afresh
    EXPECT_NE(other.get(), first);
  }
  EXPECT_GE(kept_buffer_bytes(), kept + medium / 2);
  new_buffer(kPoolKeepsBelow + 1).reset();  // not kept
  EXPECT_LT(kept_buffer_bytes(), kept + medium);
  // Blocks whose pages are never mapped (nothing to populate): more than the pool keeps.
  std::vector<std::byte*> many;
  const std::size_t block = std::size_t{4} << 20;
  for (std::size_t i = 0; i < kPoolKeeps / block + 4; ++i) many.push_back(take_block(block, block));
  for (std::byte* p : many) give_block(p, block);
  EXPECT_LE(kept_buffer_bytes(), kPoolKeeps);
  EXPECT_GE(kept_buffer_bytes(), kPoolKeeps - block);
  EXPECT_GE(release_buffers(), std::size_t{4} << 20);
  EXPECT_EQ(kept_buffer_bytes(), 0u);
  auto small = new_buffer(kPoolFrom - 1);  // from the C++ heap, never kept
  small.reset();
  EXPECT_EQ(kept_buffer_bytes(), 0u);
}

TEST(Tensor, ReadOnlyViewIsCopiedOnFirstWrite) {
  auto bytes = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
  Tensor t = Tensor::view(DType::Float32, {2, 2}, bytes, bytes->data(), 16, /*writable=*/false);
  Tensor shared = t;
  EXPECT_TRUE(t.shares_memory(shared));
  t.mutable_values<float>()[0] = 9;
  EXPECT_EQ((*bytes)[0], 1.0f);             // the outside bytes are untouched
  EXPECT_EQ(shared.values<float>()[0], 1.0f);
  EXPECT_EQ(t.values<float>()[0], 9.0f);
  EXPECT_FALSE(t.shares_memory(shared));
  EXPECT_TRUE(t.writable());
  EXPECT_EQ(bytes.use_count(), 2);  // the untouched tensor still holds the owner
}

TEST(Tensor, WritableViewWritesThrough) {
  auto bytes = std::make_shared<std::vector<int16_t>>(std::vector<int16_t>{1, 2, 3});
  Tensor t = Tensor::view(DType::Int16, {3}, bytes, bytes->data(), 6, true);
  t.mutable_values<int16_t>()[2] = 7;
  EXPECT_EQ((*bytes)[2], 7);
  Tensor c = t.clone();
  c.mutable_values<int16_t>()[0] = 5;
  EXPECT_EQ((*bytes)[0], 1);
  EXPECT_THROW(Tensor::view(DType::Int16, {4}, bytes, bytes->data(), 6, true), ValueError);
}

TEST(Tensor, ReshapeSharesBytesAndChecksTheCount) {
  Tensor t = Tensor::from_vector<int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
  Tensor r = t.reshaped({3, 2});
  EXPECT_TRUE(r.shares_memory(t));
  EXPECT_EQ(r.shape(), (Shape{3, 2}));
  try {
    t.reshaped({4});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot reshape array of size 6 into shape (4,)");
  }
  EXPECT_THROW(t.reshaped({-2, -3}), ValueError);
  EXPECT_THROW(Tensor(DType::Float32, {-1}), ValueError);
  EXPECT_THROW(Tensor(DType::Float32, {1ll << 40, 1ll << 40}), ValueError);  // overflow
  EXPECT_THROW(Tensor(DType::Float64, {1ll << 61}), ValueError);  // bytes overflow: 2^61 * 8 wraps to 0
  auto none = std::make_shared<int>(0);
  EXPECT_THROW(Tensor::view(DType::Float64, {1ll << 61}, none, none.get(), 0, false), ValueError);
  EXPECT_THROW(t.values<float>(), TypeError);
  EXPECT_THROW(Tensor::from_vector<float>({1, 2}, {3}), ValueError);
}

// A tensor moved from reads as Tensor() does (its shape and count agree), and a copy of it holds
// the description it had.
TEST(Tensor, MovedFromReadsAsAnEmptyTensor) {
  Tensor t = Tensor::from_vector<int16_t>({1, 2, 3}, {3});
  Tensor kept = t;
  Tensor taken = std::move(t);
  EXPECT_EQ(t.shape(), Tensor().shape());
  EXPECT_EQ(t.size(), shape_size(t.shape()));
  EXPECT_EQ(t.dtype(), DType::Float32);
  EXPECT_EQ(t.raw(), nullptr);
  EXPECT_EQ(kept.shape(), (Shape{3}));
  EXPECT_TRUE(kept.shares_memory(taken));
}

TEST(Tensor, NumbersOfEveryNumericDtype) {
  uint16_t half_one_and_a_half = 0x3E00;
  Tensor h = Tensor::copy_of(DType::Float16, {1}, &half_one_and_a_half, 2);
  EXPECT_EQ(h.to_doubles(), (std::vector<double>{1.5}));
  EXPECT_EQ(Tensor::from_vector<uint64_t>({7}, {1}).to_ints(), (std::vector<int64_t>{7}));
  EXPECT_EQ(Tensor::scalar(true).to_ints(), (std::vector<int64_t>{1}));
  // bool bytes of a model file other than 0 and 1 read as true, as numpy reads them
  const uint8_t bool_bytes[3] = {0, 2, 255};
  Tensor flags = Tensor::copy_of(DType::Bool, {3}, bool_bytes, 3);
  EXPECT_EQ(flags.to_ints(), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(flags.to_doubles(), (std::vector<double>{0, 1, 1}));
  // floats without an int64 value: NaN gives 0, out-of-range values saturate
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(Tensor::from_vector<float>({nan, 1e30f, -1e30f, -2.7f}, {4}).to_ints(),
            (std::vector<int64_t>{0, INT64_MAX, INT64_MIN, -2}));
  const uint16_t half_inf = 0x7C00;
  EXPECT_EQ(Tensor::copy_of(DType::Float16, {1}, &half_inf, 2).to_ints(), (std::vector<int64_t>{INT64_MAX}));
  EXPECT_THROW(Tensor(DType::Complex64, {1}).to_doubles(), ValueError);
  Tensor empty(DType::Float64, {0, 3});
  EXPECT_EQ(empty.size(), 0);
  EXPECT_TRUE(empty.equals(Tensor(DType::Float64, {0, 3})));
  EXPECT_FALSE(empty.equals(Tensor(DType::Float32, {0, 3})));
}

}  // namespace
}  // namespace oxa
