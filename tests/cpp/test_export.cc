// The exporter core without Python: run() on a small graph (verified and read back with the
// generated C++ accessors), the checked builder, the write order of copies and the planner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "oxa/core/console.h"
#include "oxa/core/op_vocab.h"
#include "oxa/core/pages.h"
#include "support.h"
#include "oxa/export/exporter.h"
#include "oxa/export/writers.h"

namespace oxa {
namespace {

using test::Quiet;

// The fixture has no edges, and "in" serves as both input and output. "w" is float64 on purpose,
// so that an export has something to narrow. The graph and the tensors sit behind shared pointers,
// so a change made through a copy of the returned struct still shows in the test's own.
DriverData small_driver() {
  DriverData d;
  d.graph = std::make_shared<Graph>();
  d.tensors = std::make_shared<TensorDict>();
  Graph& g = *d.graph;
  g.add_node("in", {{"op", std::string("external")}, {"output_shape", IntList{1, 4}}, {"datatype", DType::Int8}});
  g.add_node("w", {{"op", std::string("constant")}, {"output_shape", IntList{2}}, {"panel", int64_t(8)}});
  g.add_node("state", {{"op", std::string("constant")}, {"output_shape", IntList{1, 4}}});
  d.tensors->set("w", Tensor::from_vector<double>({1.5, -2.0}, {2}));
  d.tensors->set("state", Tensor::from_vector<float>({1, 2, 3, 4}, {1, 4}));
  d.orig_inputs = {"in"};
  d.orig_outputs = {"in"};
  return d;
}

TEST(Export, RunProducesAVerifiedModelWithOptionalFieldsTold) {
  Quiet console;
  DriverData d = small_driver();
  StaticHost host(d);
  ExportOptions o;
  o.name = "tiny";
  // The pair is source, then target: the value of "in" is to be copied into "state". This yields a
  // fifth layer next to the three nodes and the ext constant.
  o.copy_layers = {{"in", "state"}};
  // Renames the input in the file only; the graph keeps calling it "in", which is why the metadata
  // further down still speaks of "in".
  o.input_names = {"image"};
  o.ext_constants.emplace();
  o.ext_constants->emplace_back("ext", Tensor::from_vector<int32_t>({7}, {1}));
  Exporter ex(host, o);
  auto b = ex.run();
  auto bytes = b->output();
  ASSERT_TRUE(verify_model(bytes));
  ASSERT_TRUE(oxax::ModelBufferHasIdentifier(bytes.data()));
  const oxax::Model* m = oxax::GetModel(bytes.data());
  ASSERT_EQ(m->Layers()->size(), 5u);
  std::vector<std::string> names;
  for (const auto* l : *m->Layers()) names.push_back(l->Name()->str());
  // Positions in this list are the layer numbers used below: ext constants come first, then the
  // graph's nodes under their written names, and the copy comes last, after its target.
  EXPECT_EQ(names, (std::vector<std::string>{"ext", "image", "w", "state", "lx_in_copy"}));
  const auto* input = m->Layers()->Get(1);
  EXPECT_EQ(input->Type(), oxax::Op::input);
  EXPECT_EQ(input->Datatype(), oxax::Datatype::I8);
  // With the memory plan left on, the input gets a block, while the constant "w" below gets none.
  ASSERT_TRUE(input->Block().has_value());
  const auto* w = m->Layers()->Get(2);
  EXPECT_EQ(w->Datatype(), oxax::Datatype::F32);  // float64 written as float32
  EXPECT_EQ(w->PanelSize(), 8);
  EXPECT_FALSE(w->Block().has_value());
  // The narrowed tensor also replaces the original in the driver's dictionary, so after run() the
  // caller no longer finds float64 there.
  EXPECT_EQ(d.tensors->at("w").dtype(), DType::Float32);
  const auto* copy = m->Layers()->Get(4);
  EXPECT_EQ(copy->Type(), oxax::Op::copy);
  // The target's number goes first, then the source's: 3 is "state" and 1 is "image".
  EXPECT_EQ(std::vector<uint32_t>(copy->Inputs()->begin(), copy->Inputs()->end()),
            (std::vector<uint32_t>{3, 1}));
  // The accessor returns an optional, so a datatype that was not written can be told apart from
  // one written with the default value.
  EXPECT_EQ(m->Layers()->Get(0)->Datatype().has_value(), false);
  EXPECT_EQ(m->BlockSize(), 1024);
  EXPECT_TRUE(m->BlockCount().has_value());
  EXPECT_EQ(m->Labels(), nullptr);
  ASSERT_EQ(m->Meta()->size(), 3u);
  EXPECT_EQ(m->Meta()->Get(0)->Name()->str(), "alias_in");
  // The alias stores the layer number as four little-endian bytes, so 1, 0, 0, 0 is layer 1, the
  // input that was renamed to "image".
  EXPECT_EQ(std::vector<uint8_t>(m->Meta()->Get(0)->Data()->begin(), m->Meta()->Get(0)->Data()->end()),
            (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(m->Meta()->Get(2)->Meta()->str(), "in");
  // Naming "state" as a copy target also makes it a saved layer. The addition is visible in the
  // exporter's options, although the test never set save_layers.
  EXPECT_EQ(ex.options().save_layers, (std::vector<std::string>{"state"}));
}

TEST(Export, VerifierRejectsDamagedBuffers) {
  DriverData d = small_driver();
  StaticHost host(d);
  ExportOptions o;
  o.name = "tiny";
  o.mem_map = false;
  Exporter ex(host, o);
  auto b = ex.run();
  // The damage below needs bytes of its own, so the finished file is copied out of the builder
  // first.
  std::vector<uint8_t> bytes(b->output().begin(), b->output().end());
  EXPECT_TRUE(verify_model(bytes));
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  EXPECT_FALSE(verify_model(cut));
  // A FlatBuffer opens with its root offset in little-endian order, so byte 0 is the lowest byte
  // of that offset.
  bytes[0] = 0xff;  // root offset beyond the buffer
  EXPECT_FALSE(verify_model(bytes));
}

// The calls run in sequence on one builder, so the test also shows that a refused call leaves it
// usable: after the throws, the object still closes and the file still finishes.
TEST(Export, CheckedBuilderRefusesMisuse) {
  ModelBuilder b(0);
  b.start_object(2);
  // Strings have to be written before the table that refers to them is opened, as an open table
  // cannot have other data written into its middle.
  EXPECT_THROW(b.create_string("x"), ValueError);
  // The object was started with 2 slots, so 0 and 1 are the valid numbers and 2 is the first one
  // outside.
  EXPECT_THROW(b.prepend_slot<int32_t>(2, 1), ValueError);
  // An offset must point at something already written; 999 lies beyond the few bytes this buffer
  // holds.
  EXPECT_THROW(b.prepend_uoffset_slot(0, 999), ValueError);
  b.prepend_slot<int32_t>(1, 0);
  uint32_t t = b.end_object();
  EXPECT_THROW(b.end_object(), ValueError);
  EXPECT_THROW(b.end_vector(), ValueError);
  // The bytes are handed out only after finish(), since before that there is no root offset in
  // front of them.
  EXPECT_THROW(b.output(), ValueError);
  // A file identifier has exactly four characters. The refused three-character one must not count
  // as finishing, or the next call would fail.
  EXPECT_THROW(b.finish(t, "OXA"), ValueError);
  b.finish(t, "OXAx");
  EXPECT_THROW(b.create_string("late"), ValueError);
}

// The released file moves to the front of its buffer in parts, giving back the pages behind it:
// a file longer and shorter than the room before it, across several parts, keeps every byte.
TEST(Export, FileMovesToTheFrontOfItsBufferWhole) {
  const std::size_t page = 4096;
  // The first and third cases have a gap longer than the file (12293 bytes before 8199 in the
  // first), so source and destination do not overlap. The second moves a file of over 3 MiB by
  // only 4099 bytes, so they overlap almost entirely. The last has nothing to move.
  for (auto [offset, size] : {std::pair<std::size_t, std::size_t>{3 * page + 5, 2 * page + 7},
                              {page + 3, (3u << 20) + 11},
                              {(5u << 20) + 1, (2u << 20) + 9},
                              {0, 100}}) {
    std::vector<uint8_t> buffer(offset + size);
    // The i / 4099 term breaks the 256-byte period of i * 131, so data shifted by a whole page is
    // noticed. Bytes 3 and 4099, for example, lie 4096 apart and hold 137 and 138.
    for (std::size_t i = 0; i < size; ++i) buffer[offset + i] = static_cast<uint8_t>(i * 131 + i / 4099);
    ModelBuilder::move_to_front(buffer.data(), offset, size);
    bool same = true;
    // Only the first size bytes are compared, because what lies behind them after the move is not
    // promised. One flag per case avoids a failure message for each wrong byte.
    for (std::size_t i = 0; i < size && same; ++i) same = buffer[i] == static_cast<uint8_t>(i * 131 + i / 4099);
    EXPECT_TRUE(same) << "offset " << offset << ", size " << size;
  }
}

// Large buffers of the C++ heap, as a caller's own memory.
struct HeapBuffers : LargeBuffers {
  // Owns what allocate() handed out and deallocate() has not taken back; anything left is freed
  // together with this object. A test can therefore read from it whether a large buffer is still
  // alive.
  std::vector<std::unique_ptr<uint8_t[]>> live;
  uint8_t* allocate(std::size_t nbytes) override { return live.emplace_back(new uint8_t[nbytes]).get(); }
  void deallocate(uint8_t* buffer) override {
    // Erasing the entry is what frees the memory. A pointer that is not in the list matches
    // nothing and is ignored.
    std::erase_if(live, [&](const auto& b) { return b.get() == buffer; });
  }
};

// The finished file is handed over whole: copied out of a buffer of the C++ heap or of the pool,
// or, from a caller's large buffer, released and moved to its front. The builder then refuses to
// hand out its bytes again.
TEST(Export, FinishedFileIsHandedOverWhole) {
  // The sizes reach both ways of handing over: from kPoolKeepsBelow upwards the builder must use
  // the caller's large buffers, and below it must not.
  for (std::size_t n : {std::size_t{100}, (std::size_t{3} << 20) + 5, kPoolKeepsBelow + 12345}) {
    std::vector<uint8_t> payload(n);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 4099); ++i) payload[i] = static_cast<uint8_t>(i * 131);
    // Repeats the first 4099 bytes by whole blocks, which is quicker than computing each byte. The
    // last block is cut to what remains: for 3 MiB + 5 bytes it holds 1800.
    for (std::size_t i = 4099; i < n; i += 4099)
      std::memcpy(&payload[i], payload.data(), std::min<std::size_t>(4099, n - i));
    // Breaks the pattern in the very last byte, so that a lost or misplaced end shows up in the
    // comparison.
    payload.back() = 0xfe;
    auto owned = std::make_unique<HeapBuffers>();
    // Taken before the pointer is moved into the builder, which owns the object from then on. The
    // reference is good only as long as b lives.
    HeapBuffers& heap = *owned;
    ModelBuilder b(0, std::move(owned));
    b.reserve(n + 64, n);
    const uint32_t v = b.create_vector(payload.data(), n, 1, 1);
    b.start_object(1);
    b.prepend_uoffset_slot(0, v);
    b.finish(b.end_object(), "OXAx");
    const std::span<const uint8_t> file = b.output();
    // Copied now, because the span looks into the builder's buffer, which is released or moved
    // below. The payload alone is at least 100 bytes, so 64 bytes are there to read.
    const std::vector<uint8_t> head(file.begin(), file.begin() + 64);
    std::vector<uint8_t> copied(file.size());
    const uint8_t* out = copied.data();
    ASSERT_EQ(b.in_large_buffer(), n >= kPoolKeepsBelow) << n;
    if (b.in_large_buffer()) {
      std::size_t reserved = 0, offset = 0;
      uint8_t* raw = b.release_raw(reserved, offset);
      // The builder fills its buffer from the back, so the file occupies the bytes from offset up
      // to reserved, and the difference is its length.
      ASSERT_EQ(reserved - offset, copied.size());
      ModelBuilder::move_to_front(raw, offset, reserved - offset);
      // From here on the file is read in place in the raw buffer, which HeapBuffers still owns, so
      // b must outlive these checks.
      out = raw;
    } else {
      b.copy_out(copied.data());
      EXPECT_TRUE(heap.live.empty()) << n;
    }
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out)) << n;
    const auto* root = flatbuffers::GetRoot<flatbuffers::Table>(out);
    // Reads the table without a generated accessor: slot 0 of the object built above corresponds
    // to vtable offset 4, which is what FieldIndexToOffset(0) returns.
    const auto* vec = root->GetPointer<const flatbuffers::Vector<uint8_t>*>(flatbuffers::FieldIndexToOffset(0));
    ASSERT_EQ(vec->size(), n);
    EXPECT_EQ(std::memcmp(vec->data(), payload.data(), n), 0) << n;
    EXPECT_THROW(b.output(), ValueError);
    EXPECT_THROW(b.copy_out(copied.data()), ValueError);
  }
}

// The size check after the refusals is the point: values, types and shapes are checked before the
// first byte is written, so a refused tensor leaves no half-written layer behind.
TEST(Export, TensorRefusalsLeaveTheBufferUntouched) {
  ModelBuilder b(0);
  // Integer values must fit in signed 16 bits: 40000 is above 32767 and -32769 is one below the
  // lowest value, while -32768 is accepted at the end.
  EXPECT_THROW(export_tensor(b, "n", nullptr, Value(int64_t(40000))), ValueError);
  EXPECT_THROW(export_tensor(b, "n", nullptr, Value(IntList{1, -32769})), ValueError);
  EXPECT_THROW(export_tensor(b, "n", nullptr, Value(Tensor(DType::Int64, {2}))), ValueError);
  EXPECT_THROW(export_tensor(b, "n", nullptr, Value(Tensor(DType::Bool, {2}))), ValueError);
  // A dimension of 2^32 is one more than an unsigned 32-bit number can hold, so it is refused
  // rather than cut down to 0.
  IntList huge{int64_t(1) << 32};
  EXPECT_THROW(export_tensor(b, "n", &huge, Value(None{})), ValueError);
  EXPECT_EQ(b.size(), 0u);
  export_tensor(b, "n", nullptr, Value(int64_t(-32768)));
  EXPECT_GT(b.size(), 0u);
}

TEST(Export, CopyIsWrittenAfterItsTarget) {
  Graph g;
  g.add_node("x", {{"op", std::string("external")}});
  g.add_node("m", {{"op", std::string("floor")}});
  g.add_node("t", {{"op", std::string("variable")}});
  // The target is named by an attribute and has no edge to "c", so a topological sort knows
  // nothing of this dependency and may put "c" before "t".
  g.add_node("c", {{"op", std::string("copy")}, {"input", std::string("x")}, {"target", std::string("t")}});
  g.add_edge("x", "m");
  g.add_edge("m", "t");
  g.add_edge("x", "c");
  EXPECT_EQ(g.topological_sort(), (std::vector<std::string>{"x", "m", "c", "t"}));
  // A copy layer refers to its target by layer number, so the target has to have its number first.
  // Only "c" moves; the others keep their topological order.
  EXPECT_EQ(write_order(g), (std::vector<std::string>{"x", "m", "t", "c"}));
  // The sequence the exporter shares between plan and writer: the same order, each node with
  // its own attributes and its predecessors at their positions in this order.
  NodeOrder seq = write_sequence(g);
  std::vector<std::string> names;
  for (const std::string* n : seq.names) names.push_back(*n);
  EXPECT_EQ(names, write_order(g));
  ASSERT_EQ(seq.nodes.size(), seq.names.size());
  for (std::size_t i = 0; i < seq.names.size(); ++i) {
    // Compares addresses, not contents: the sequence points at the graph's own nodes, so it is
    // valid only while those nodes stay where they are.
    EXPECT_EQ(seq.nodes[i], &g.node(*seq.names[i]));
    std::vector<std::string> preds;
    // Predecessors are stored as positions in the write order, not in the topological order, so
    // they are turned back into names through the same sequence.
    for (uint32_t q : seq.predecessors(i)) preds.push_back(*seq.names[q]);
    EXPECT_EQ(preds, g.predecessors(*seq.names[i]));
  }
}

TEST(Export, LayerMapFindsEveryKeyAfterGrowingAndKeepsEntryOrder) {
  LayerMap m{{"p", 7}};
  for (uint32_t i = 0; i < 1000; ++i) m["n" + std::to_string(i)] = i;
  m["p"] = 9;  // an existing key keeps its place
  EXPECT_EQ(m.size(), 1001u);
  EXPECT_EQ(m.begin()->first, "p");
  EXPECT_EQ(m.begin()->second, 9u);
  // "p" holds entry 0, so "n" followed by i sits at entry i + 1 and the last one, n999, at entry
  // 1000.
  EXPECT_EQ(std::next(m.begin(), 1000)->first, "n999");
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(layer_number(m, "n" + std::to_string(i)), i);
  EXPECT_EQ(m.count("n1000"), 0u);
  // The two look-ups report a missing key differently: layer_number() throws KeyError, at() throws
  // std::out_of_range. Callers that catch one do not necessarily catch the other.
  EXPECT_THROW(layer_number(m, "n1000"), KeyError);
  EXPECT_THROW(m.at("n1000"), std::out_of_range);
  LayerMap empty;
  // Looking up in a map that has never held an entry must work, as must reserving on it before the
  // first insertion.
  EXPECT_EQ(empty.find("p"), empty.end());
  empty.reserve(100);
  empty["a"] = 1;
  EXPECT_EQ(empty.at("a"), 1u);
}

TEST(Export, LayerMapFindsPushedKeysWithAndWithoutHint) {
  LayerMap m{{"p", 7}};
  m.reserve(600);
  std::vector<uint32_t> entries;
  // push_new() returns the position of the new entry. With "p" at 0, n0 gets 1 and n499 gets 500;
  // the stored numbers run separately from 10 to 509.
  for (uint32_t i = 0; i < 500; ++i) entries.push_back(m.push_new("n" + std::to_string(i), 10 + i));
  EXPECT_EQ(entries.front(), 1u);
  EXPECT_EQ(entries.back(), 500u);
  // A hint only helps: keys outside it, entries past the end and a stale hint change nothing.
  const std::vector<uint32_t> hint = {entries[3], 9999, entries[499]};
  m.hint(hint);
  EXPECT_EQ(layer_number(m, "n3"), 13u);
  EXPECT_EQ(layer_number(m, "n499"), 509u);
  EXPECT_EQ(layer_number(m, "p"), 7u);
  EXPECT_EQ(m.count("n500"), 0u);
  // Taken before any of the later changes, so the checks at the end can show that the two maps
  // share no entries.
  LayerMap copy = m;  // without the hint
  m.hint({});
  // More look-ups than the map answers by reading the unindexed entries, then keys pushed after
  // the index was built.
  for (uint32_t i = 0; i < 500; i += 7) ASSERT_EQ(layer_number(m, "n" + std::to_string(i)), 10 + i);
  for (uint32_t i = 500; i < 520; ++i) m.push_new("n" + std::to_string(i), 10 + i);
  for (uint32_t i = 0; i < 520; ++i) ASSERT_EQ(m.at("n" + std::to_string(i)), 10 + i);
  EXPECT_THROW(layer_number(m, "n520"), KeyError);
  // operator[] finds a pushed key rather than entering it again.
  m["n42"] = 1;
  // "p" plus 520 pushed keys makes 521. A second entry for n42 would make it 522.
  EXPECT_EQ(m.size(), 521u);
  EXPECT_EQ(std::next(m.begin(), 43)->second, 1u);
  // The copy still has 52 for n42, although the original was set to 1, and none of the keys pushed
  // later.
  for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(copy.at("n" + std::to_string(i)), 10 + i);
  EXPECT_EQ(copy.size(), 501u);
}

TEST(Export, PlannerPrintsStatisticsAndSetsBlocks) {
  Quiet console;
  Graph g;
  // A layer that reads another gets both the operand attribute and the edge, so the graph is
  // consistent for the planner in either respect.
  auto layer = [&](const char* n, int64_t elems, const char* reads) {
    NodeData d{{"op", std::string(reads ? "relu" : "external")}, {"output_shape", IntList{1, elems}}};
    if (reads) d.set("x", std::string(reads));
    g.add_node(n, d);
    if (reads) g.add_edge(reads, n);
  };
  layer("A", 1024, nullptr);
  layer("B", 512, "A");
  layer("C", 768, "B");
  // With four bytes per element and blocks of 1024 bytes, A, B and C need 4, 2 and 3 blocks, 9 in
  // total. The steps hold A (4), then A and B (6), then B and C (5), so 6 is the least possible.
  // Sharing saves 3 of 9 blocks, the 33.33 % printed below.
  MemoryPlan p = plan_memory(g, {"C"}, 1024, true, {});
  EXPECT_EQ(p.block_count, 6);
  EXPECT_EQ(p.total_blocks, 9);
  EXPECT_EQ(console.console->text,
            "Used Greedy Planning\nMax Blocks: 9 blocks of 1024 bytes (every output in blocks of its own)\n"
            "Min Blocks: 6 blocks of 1024 bytes (the most live at one step)\n"
            "Current Blocks: 6 blocks of 1024 bytes (this plan)\n"
            "Memory Saved: 33.33 % of Max Blocks\nPercent Above Min: 0.00 % above Min Blocks\n");
  // Block numbers in the graph start at 1. A takes 1 to 4 and B takes 5 and 6. When C is placed A
  // is no longer needed, so C reuses 1 to 3.
  EXPECT_EQ(g.node("A").get_int("block"), 1);
  EXPECT_EQ(g.node("B").get_int("block"), 5);
  EXPECT_EQ(g.node("C").get_int("block"), 1);
}

TEST(Export, PlannerKeepsAliveWhatAnyOperandKeyOfTheVocabularyNames) {
  // C reads A only through one operand key (no edge), after B has used A: A must stay live in
  // C's step, else C's output could take A's blocks while C still reads them.
  Quiet console;
  for (const OpInfo& info : all_ops()) {
    if (info.op == "constant" || info.op == "copy" || info.op == "reshape") continue;  // no layers
    for (std::string_view key : info.operands) {
      SCOPED_TRACE(std::string(info.op) + "." + std::string(key));
      Graph g;
      g.add_node("A", {{"op", std::string("external")}, {"output_shape", IntList{1, 1024}}});
      g.add_node("B", {{"op", std::string("relu")}, {"output_shape", IntList{1, 1024}}, {"x", std::string("A")}});
      NodeData c{{"op", std::string(info.op)}, {"output_shape", IntList{1, 1024}}};
      // The key "values" holds a list of names, the other operand keys a single name, so the
      // reference to A has to be given in the matching form.
      c.set(std::string(key), key == "values" ? Value(StrList{"A"}) : Value(std::string("A")));
      g.add_node("C", c);
      g.add_edge("A", "B");
      // This edge fixes the order A, B, C, which makes A layer 0 and C's step number 2. There is
      // deliberately no edge from A to C.
      g.add_edge("B", "C");
      MemoryPlan p = plan_memory(g, {"C"}, 1024, true, {});
      const StepList steps = p.steps.step_list();
      ASSERT_EQ(steps.size(), 3u);
      std::span<const int> step_c = steps[2];
      // Looks for layer 0, which is A, among the layers live in C's step. The trace names the
      // operator and key whose reference was missed.
      EXPECT_NE(std::find(step_c.begin(), step_c.end(), 0), step_c.end());
    }
  }
}

// The two heuristics as they are defined over explicit steps, step by step: each step's free
// ranges are rebuilt from (0, total) by cutting out the placed layers it lists. The placement over
// lifetimes must come out the same on the steps the lifetimes stand for.
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// Ranges include both ends, so (0, total) spans total + 1 blocks. Cutting a layer of 4 blocks at 3
// out of (0, 10) leaves (0, 2) and (7, 10).
Ranges free_in(std::span<const int> step, const std::map<int, int64_t>& start, const std::vector<int64_t>& blocks,
               int64_t total) {
  Ranges open{{0, total}};
  for (int l : step) {
    if (!start.count(l)) continue;
    const int64_t s = start.at(l), e = s + blocks[static_cast<std::size_t>(l)] - 1;
    auto it = std::find_if(open.begin(), open.end(), [&](auto r) { return r.first <= s && e <= r.second; });
    // A layer that does not lie wholly within one free range is skipped. This also covers a layer
    // listed twice in a step, whose second cut finds its range already gone.
    if (it == open.end()) continue;
    const auto [a, b] = *it;
    it = open.erase(it);
    // The upper remainder goes in first and the lower one before it, which keeps the ranges in
    // ascending order. The callers depend on that order.
    if (b != e) it = open.insert(it, {e + 1, b});
    if (a != s) open.insert(it, {a, s - 1});
  }
  return open;
}

// Works in passes: in one pass each free range takes at most one layer, at its low end, and the
// rest of the range waits for the next pass. With sizes 4, 2, 3 and steps {0}, {1, 0}, {2, 1}, the
// layers start at 0, 4 and 0.
Placement greedy_by_steps(const StepList& steps, const std::vector<int64_t>& blocks, int64_t total) {
  Placement out;
  std::map<int, int64_t> start;
  for (std::span<const int> step : steps) {
    Ranges open = free_in(step, start, blocks, total);
    std::vector<int> waiting;
    // Layers placed in an earlier step keep their place and are not placed again; a layer listed
    // twice waits only once.
    for (int l : step)
      if (!start.count(l) && std::find(waiting.begin(), waiting.end(), l) == waiting.end()) waiting.push_back(l);
    while (!waiting.empty()) {
      Ranges next;
      for (auto [a, b] : open) {
        auto best = waiting.end();  // the largest that fits, the first of equals
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
          if (blocks[*it] <= b - a + 1 && (best == waiting.end() || blocks[*it] > blocks[*best])) best = it;
        if (best == waiting.end()) {
          next.emplace_back(a, b);
          continue;
        }
        const int l = *best;
        waiting.erase(best);
        start[l] = a;
        out.emplace_back(l, a);
        if (a + blocks[l] - 1 != b) next.emplace_back(a + blocks[l], b);
      }
      // Without this stop the loop would never end, as an unchanged set of ranges gives the same
      // result in the next pass.
      if (next == open) {
        ADD_FAILURE() << "a pass placed nothing";
        return out;
      }
      open = std::move(next);
    }
  }
  return out;
}

// Takes layers by falling size, not by step, and puts each at the lowest candidate that is free in
// all the steps where it is live. A layer without such a place is left out of the result.
Placement largest_first_by_steps(const StepList& steps, const std::vector<int64_t>& blocks, int64_t total) {
  Placement out;
  std::map<int, int64_t> start;
  std::vector<int> order;
  for (std::size_t l = 0; l < blocks.size(); ++l)
    if (blocks[l] > 0) order.push_back(static_cast<int>(l));
  // The sort must be stable: layers of equal size keep the order of their numbers, and the
  // placement depends on it.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return blocks[a] > blocks[b]; });
  for (int l : order) {
    const int64_t n = blocks[static_cast<std::size_t>(l)];
    std::vector<Ranges> live_in;
    std::vector<int64_t> candidates;
    for (std::span<const int> step : steps) {
      if (std::find(step.begin(), step.end(), l) == step.end()) continue;
      live_in.push_back(free_in(step, start, blocks, total));
      for (auto [a, b] : live_in.back())
        if (b - a + 1 > n && std::find(candidates.begin(), candidates.end(), a) == candidates.end())
          candidates.push_back(a);
    }
    std::sort(candidates.begin(), candidates.end());
    for (int64_t p : candidates) {
      const bool fits = std::all_of(live_in.begin(), live_in.end(), [&](const Ranges& open) {
        return std::any_of(open.begin(), open.end(), [&](auto r) { return r.first <= p && p + n - 1 <= r.second; });
      });
      if (fits) {
        start[l] = p;
        out.emplace_back(l, p);
        break;
      }
    }
  }
  return out;
}

TEST(Export, PlacementOverLifetimesMatchesPlacementOverTheStepsTheyStandFor) {
  // Random spans (a layer's own step first, some live from step 0 as saved layers are), sizes
  // from few distinct values so that ties and exact fits happen; both heuristics must place
  // exactly as they do over the explicit steps.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    const int n = 1 + static_cast<int>(rng() % 40);
    Lifetimes lt;
    lt.steps = n;
    std::vector<int64_t> blocks;
    for (int l = 0; l < n; ++l) {
      const bool saved = rng() % 9 == 0;
      // Every fourth round allows spans up to the whole length, the others at most three steps
      // past the layer's own; min() below keeps the end within the last step.
      const int last = l + static_cast<int>(rng() % (round % 4 == 0 ? n : 4));
      lt.live.emplace_back(saved ? 0 : l, saved ? n - 1 : std::min(last, n - 1));
      blocks.push_back(1 + static_cast<int64_t>(rng() % (round % 2 ? 3 : 9)));
    }
    for (int l = 0; l < n; ++l) lt.meet.push_back(l);
    // Puts the layers in the order in which the steps first list them: by first step, there the
    // step's own layer (key -1), then the saved ones by number. If layer 2 of three is saved, the
    // order is 0, 2, 1.
    std::stable_sort(lt.meet.begin(), lt.meet.end(), [&](int a, int b) {
      auto key = [&](int l) { return std::pair{lt.live[l].first, l == lt.live[l].first ? -1 : l}; };
      return key(a) < key(b);
    });
    // The sum is the room needed if no two layers shared a block.
    int64_t total = 0;
    for (int64_t b : blocks) total += b;
    const StepList steps = lt.step_list();
    SCOPED_TRACE(round);
    EXPECT_EQ(greedy_step_map(lt, blocks, total), greedy_by_steps(steps, blocks, total));
    EXPECT_EQ(largest_first_map(lt, blocks, total), largest_first_by_steps(steps, blocks, total));
    // The same steps as lists are read back as the same lifetimes.
    std::vector<std::vector<int>> lists;
    for (std::span<const int> step : steps) lists.emplace_back(step.begin(), step.end());
    const Lifetimes read = lifetimes_of(lists, static_cast<std::size_t>(n));
    EXPECT_EQ(read.steps, lt.steps);
    EXPECT_EQ(read.live, lt.live);
    EXPECT_EQ(read.meet, lt.meet);
  }
}

TEST(Export, PlacementRefusesBlockCountsBeyondItsArithmetic) {
  // A free range [0, total] of 2^63 - 1 blocks has no size in int64.
  const Lifetimes steps = lifetimes_of({{0}}, 1);
  const int64_t huge = std::numeric_limits<int64_t>::max();
  EXPECT_THROW(greedy_step_map(steps, {4}, huge), ValueError);
  EXPECT_THROW(largest_first_map(steps, {4}, huge), ValueError);
  // The same limit holds for the size of a layer, even when the total is small.
  EXPECT_THROW(greedy_step_map(steps, {huge}, 8), ValueError);
  EXPECT_EQ(greedy_step_map(steps, {4}, 8), (Placement{{0, 0}}));
}

TEST(Export, StepListHoldsStepsInOrderAndTurnsThemRound) {
  using Steps = std::vector<std::vector<int>>;
  auto as_vectors = [](const StepList& list) {
    Steps out;
    for (std::span<const int> step : list) out.emplace_back(step.begin(), step.end());
    return out;
  };
  // Covers a list without steps, a single empty step, and an empty step between filled ones, where
  // wrong step boundaries would show.
  for (const Steps& steps : {Steps{}, Steps{{}}, Steps{{0}}, Steps{{0}, {1, 0}, {}, {2, 1, 0}, {3}}}) {
    StepList list(steps);
    EXPECT_EQ(list.size(), steps.size());
    EXPECT_EQ(as_vectors(list), steps);
    // Turns the order of the steps only; within a step the layers stay as listed, so {2, 1, 0} is
    // not reversed. Doing it twice restores the list.
    list.reverse_steps();
    EXPECT_EQ(as_vectors(list), Steps(steps.rbegin(), steps.rend()));
    list.reverse_steps();
    EXPECT_EQ(as_vectors(list), steps);
  }
}

TEST(Export, WriterTableServesTheBasicOps) {
  for (const char* op : {"constant", "variable", "external", "copy"}) EXPECT_NE(find_writer(op), nullptr) << op;
  // An operator without an entry gives a null pointer, not an exception, so callers have to check
  // the result before using it.
  EXPECT_EQ(find_writer("cast"), nullptr);
}

}  // namespace
}  // namespace oxa
