// The importer kit: model-file reading, UTF-8 names, generated names, the fold guard and the
// fused-activation rule, the dispatch order with its error context, attribute readers, emit and
// the orders in which nodes are translated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include "oxa/core/errors.h"
#include "oxa/core/model_bytes.h"
#include "oxa/core/tensor.h"
#include "oxa/import/attrs.h"
#include "oxa/import/cleanup.h"
#include "oxa/import/dispatch.h"
#include "oxa/import/fold.h"
#include "oxa/import/frame.h"
#include "oxa/import/model_file.h"
#include "oxa/import/names.h"
#include "oxa/import/node_order.h"

namespace oxa::importer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::pair<std::string, std::string>> edges(const Graph& g) { return g.edges_in_insertion_order(); }

TEST(ImportKit, ReadsModelFilesAndRefusesWhatIsNone) {
  const fs::path dir = fs::temp_directory_path() / ("oxa_kit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "m.bin";
  std::ofstream(file, std::ios::binary) << std::string("\x00\x01\x02", 3);
  EXPECT_THAT(*read_model_file(file.string()), ElementsAre(0, 1, 2));
  EXPECT_THAT(*model_bytes(ModelSource{file.string()}), ElementsAre(0, 1, 2));
  auto given = std::make_shared<const Bytes>(Bytes{7});
  EXPECT_EQ(model_bytes(ModelSource{given}), given);

  EXPECT_THROW(read_model_file((dir / "absent").string()), FileNotFoundError);
  try {
    read_model_file(dir.string());
    FAIL();
  } catch (const IsADirectoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Is a directory"));
  }
  EXPECT_THROW(read_model_file(file.string() + std::string(1, '\0') + "x"), ValueError);
  EXPECT_THROW(read_model_file(file.string(), 2), ValueError);
  EXPECT_THROW(model_bytes(ModelSource{std::shared_ptr<const Bytes>()}), ValueError);
  fs::remove_all(dir);
}

// Whether the page holding `p` is mapped into this process (false when that cannot be told).
std::optional<bool> page_present(const void* p) {
  // One 8-byte entry per page, read whole (the file refuses reads of other sizes).
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uint64_t entry = 0;
  const auto n = ::pread(fd, &entry, sizeof entry, static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / page * sizeof entry));
  ::close(fd);
  if (n != sizeof entry) return std::nullopt;
  return (entry >> 63) != 0;
}

TEST(ImportKit, MapsLargeModelFilesAndReadsTheRest) {
  const fs::path dir = fs::temp_directory_path() / ("oxa_map_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return bytes;
  };
  const struct {
    const char* name;
    std::size_t size;
    bool mapped;
  } files[] = {{"large", kMapFrom + 12345, true}, {"at_limit", kMapFrom, true}, {"below_limit", kMapFrom - 1, false},
                  {"small", 3, false}, {"empty", 0, false}};
  for (const auto& f : files) {
    const std::string expected = write(f.name, f.size);
    auto b = map_model_file((dir / f.name).string());
    EXPECT_EQ(b->mapped(), f.mapped) << f.name;
    ASSERT_EQ(b->size(), f.size) << f.name;
    EXPECT_TRUE(std::equal(b->begin(), b->end(), reinterpret_cast<const uint8_t*>(expected.data()))) << f.name;
  }

  // Everything that is not mapped gets read_model_file's errors; a FIFO is refused without
  // waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string large = (dir / "large").string();
  const std::function<void()> refused[] = {
      [&] { map_model_file((dir / "absent").string()); },
      [&] { map_model_file(dir.string()); },
      [&] { map_model_file(large + std::string(1, '\0')); },
      [&] { map_model_file(large, kMapFrom + 12344); },
      [&] { map_model_file((dir / "fifo").string()); },
  };
  EXPECT_THROW(refused[0](), FileNotFoundError);
  EXPECT_THROW(refused[1](), IsADirectoryError);
  for (std::size_t i = 2; i < std::size(refused); ++i) EXPECT_THROW(refused[i](), ValueError) << i;
  fs::remove_all(dir);
}

// A model file of `pages` pages whose byte i is i % 251, mapped (whatever its size); the file
// itself is removed (the mapping holds it).
std::shared_ptr<const ModelBytes> mapped_test_file(const std::string& tag, std::size_t pages) {
  const fs::path file = fs::temp_directory_path() / ("oxa_" + tag + "_" + std::to_string(::getpid()));
  const std::size_t size = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(file, std::ios::binary) << bytes;
  }
  auto mapped = ModelBytes::load(file.string(), 0, UINT64_MAX);  // from 0 bytes: always mapped
  fs::remove(file);
  return mapped;
}

// The pages of a mapped file stay while a part holds them; rest gives back, in large ranges, the
// pages that no part holds, and the bytes read the same afterwards.
TEST(ImportKit, MappedFileKeepsHeldPagesAndRestsTheOthersInLargeRanges) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t large = kGiveBackFrom / page + 10, small = kGiveBackFrom / page / 2;  // gaps, in pages
  // Parts, in pages: [a, a + 10) starting mid-page, then a gap that a dropped part covered, then
  // [c, c + 5), a gap too small to give back, [d, d + 10), and the rest of the file.
  const std::size_t a = large, c = a + 10 + large, d = c + 5 + small, pages = d + 10 + large;
  auto bytes = mapped_test_file("rest", pages);
  ASSERT_TRUE(bytes->mapped());
  const uint8_t* base = bytes->data();
  auto at = [&](std::size_t pg) { return base + pg * page; };
  auto reads_right = [&](std::size_t pg) {
    const std::size_t i = pg * page + 7;
    return *static_cast<volatile const uint8_t*>(base + i) == static_cast<uint8_t>(i % 251);
  };
  auto touch_all = [&] {
    for (std::size_t pg = 0; pg < pages; ++pg) ASSERT_TRUE(reads_right(pg)) << pg;
  };
  touch_all();
  if (!page_present(base)) GTEST_SKIP() << "no page map to look at";
  auto present = [&](std::size_t pg) { return *page_present(at(pg)); };

  Tensor va = Tensor::view(DType::UInt8, {static_cast<int64_t>(10 * page - 100)}, bytes->part(at(a) + 100, 10 * page - 100),
                           at(a) + 100, 10 * page - 100, false);
  auto vb = bytes->part(at(a + 10), large * page);
  auto vc = bytes->part(at(c), 5 * page);
  auto vd = bytes->part(at(d), 10 * page);
  EXPECT_EQ(file_of(va.reshaped({1, va.shape()[0]}).owner()), bytes.get());
  vb.reset();  // a part going gives nothing back while others are held
  EXPECT_TRUE(present(a + 10 + large / 2));

  bytes->rest();
  const struct {
    std::size_t page;
    bool kept;
  } expect[] = {{0, false},        {a - 1, false},  {a, true},      {a + 9, true},       {a + 10 + large / 2, false},
                {c - 1, false},    {c, true},       {c + 5, true},  {c + 5 + small / 2, true},
                {d, true},         {d + 9, true},   {d + 10, false}, {pages - 1, false}};
  for (const auto& e : expect) EXPECT_EQ(present(e.page), e.kept) << "page " << e.page;
  touch_all();  // the pages given back read the same

  // The last part to go gives back every page, those read beside the parts too.
  va = Tensor();
  vc.reset();
  EXPECT_TRUE(present(d));
  EXPECT_TRUE(present(0));
  vd.reset();
  for (std::size_t pg : {std::size_t{0}, a, c, d, pages - 1}) EXPECT_FALSE(present(pg)) << "page " << pg;
  touch_all();
}

TEST(ImportKit, ValueBlocksPackAlignedCopiesThatOutliveThem) {
  std::vector<uint8_t> source(200000);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 % 251);
  std::vector<std::pair<std::shared_ptr<const void>, std::size_t>> held;  // (copy, offset)
  {
    ValueBlocks blocks;
    // Small ones share blocks; one larger than a block, and the ones after it, still fit.
    for (std::size_t n : {1, 16, 17, 100, 70000, 3, 65536, 0, 5})
      held.emplace_back(blocks.copy(source.data() + n, n), n);
  }
  for (const auto& [owner, n] : held) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(owner.get()) % 16, 0u) << n;
    EXPECT_EQ(std::memcmp(owner.get(), source.data() + n, n), 0) << n;
  }
  EXPECT_EQ(static_cast<const uint8_t*>(held[1].first.get()) - static_cast<const uint8_t*>(held[0].first.get()), 16);
}

// A value without a whole page is copied; one with whole pages views the file and holds its part.
TEST(ImportKit, MappedFileValuesViewWholePagesAndCopyTheRest) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto bytes = mapped_test_file("value", 64);
  ASSERT_TRUE(bytes->mapped());
  const uint8_t* base = bytes->data();
  ValueBlocks copies;
  Tensor small = bytes->value(DType::UInt8, {16}, base + 100, 16, copies);
  Tensor large = bytes->value(DType::Float32, {3 * static_cast<int64_t>(page) / 4}, base + 10 * page, 3 * page, copies);
  EXPECT_EQ(file_of(small.owner()), nullptr);
  EXPECT_FALSE(small.raw() >= reinterpret_cast<const std::byte*>(base) &&
               small.raw() < reinterpret_cast<const std::byte*>(bytes->end()));
  EXPECT_EQ(std::memcmp(small.raw(), base + 100, 16), 0);
  EXPECT_EQ(file_of(large.owner()), bytes.get());
  EXPECT_EQ(static_cast<const void*>(large.raw()), base + 10 * page);

  // The views keep the mapping after the bytes object is let go.
  std::weak_ptr<const ModelBytes> alive = bytes;
  bytes.reset();
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(static_cast<const uint8_t*>(static_cast<const void*>(large.raw()))[5], static_cast<uint8_t>((10 * page + 5) % 251));
  large = Tensor();
  EXPECT_TRUE(alive.expired());
}

TEST(ImportKit, Utf8CheckRefusesMalformedSequences) {
  for (const char* good : {"", "conv_1", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) EXPECT_TRUE(valid_utf8(good)) << good;
  // Truncated, stray continuation, overlong, surrogate, beyond U+10FFFF, invalid lead byte.
  for (const char* bad : {"\xc3", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  EXPECT_EQ(require_utf8("ok", "a name"), "ok");
  try {
    require_utf8("\xff", "the name of tensor 3");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "the name of tensor 3 is not valid UTF-8");
  }
}

TEST(ImportKit, GeneratedNamesAvoidNodesAndSourceNames) {
  Graph g;
  g.add_node("a", {{"op", std::string("external")}});
  NameRegistry names;
  names.reserve("t");
  EXPECT_TRUE(names.taken(g, "a"));
  EXPECT_TRUE(names.taken(g, "t"));
  EXPECT_FALSE(names.taken(g, "b"));
  names.reserve("a_1");
  EXPECT_EQ(names.fresh(g, "b"), "b");
  EXPECT_EQ(names.fresh(g, "b"), "b_1");
  EXPECT_EQ(names.fresh(g, "a"), "a_2");
  EXPECT_EQ(names.fresh(g, "t"), "t_1");
}

// Names held where the importer keeps them count as reserved like copied ones, and names
// reserved afterwards (many, so that the index grows past the held ones) are found beside them.
TEST(ImportKit, HeldNamesAreReservedWithoutACopy) {
  Graph g;
  const std::vector<std::string> held = {"t", "u", "a_1"};
  NameRegistry names;
  ASSERT_TRUE(names.hold(held));
  for (const auto& n : held) EXPECT_TRUE(names.reserved(n)) << n;
  EXPECT_FALSE(names.reserve("u"));
  EXPECT_EQ(names.fresh(g, "a"), "a");
  EXPECT_EQ(names.fresh(g, "a"), "a_2");
  EXPECT_EQ(names.fresh(g, "t"), "t_1");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(names.reserve("g" + std::to_string(i)));
  for (const auto& n : held) EXPECT_TRUE(names.reserved(n)) << n;
  EXPECT_TRUE(names.reserved("g0"));
  EXPECT_TRUE(names.reserved("g99"));
  EXPECT_FALSE(names.reserved("g100"));
  EXPECT_THROW(names.hold(held), ValueError);  // only an empty index holds names
  // A released table is built again, over the same names, on the next lookup.
  names.release_table();
  EXPECT_TRUE(names.reserved("u"));
  names.release_table();
  EXPECT_FALSE(names.reserve("g5"));
  EXPECT_EQ(names.fresh(g, "t"), "t_2");
  EXPECT_TRUE(names.reserved("t_2"));

  // Two equal names: nothing is held or reserved, and the index works as before.
  NameRegistry twice;
  const std::vector<std::string> repeated = {"x", "y", "x"};
  EXPECT_FALSE(twice.hold(repeated));
  EXPECT_FALSE(twice.reserved("y"));
  EXPECT_TRUE(twice.reserve("x"));
  EXPECT_FALSE(twice.reserve("x"));
}

// A held vector that grows after hold() moves its names away from the index: debug builds stop
// at the next lookup instead of reading freed memory.
TEST(ImportKitDeathTest, AHeldVectorThatMovesIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  const auto look_up_after_growth = [] {
    std::vector<std::string> held = {"t", "u"};
    NameRegistry names;
    if (!names.hold(held)) std::abort();
    held.resize(1000);
    names.reserved("t");
  };
  EXPECT_DEATH(look_up_after_growth(), "held");
#endif
}

TEST(ImportKit, ValueFitsGuardsTheFoldSize) {
  EXPECT_TRUE(value_fits({}, DType::Float64));
  EXPECT_TRUE(value_fits({0, int64_t{1} << 40}, DType::Float32));  // empty, whatever the others
  EXPECT_FALSE(value_fits({0, -1}, DType::Float32));
  EXPECT_FALSE(value_fits({-1}, DType::Float32));
  EXPECT_TRUE(value_fits({(kMaxValueBytes + 1) / 8 - 1}, DType::Float64));
  EXPECT_FALSE(value_fits({(kMaxValueBytes + 1) / 8}, DType::Float64));
  EXPECT_FALSE(value_fits({int64_t{1} << 32, int64_t{1} << 32}, DType::Int8));  // no overflow
}

TEST(ImportKit, TheBudgetIsTakenValueByValueAndRefusesNamingWhatAskedForIt) {
  EXPECT_EQ(value_bytes({2, 3}, DType::Float64), 48);
  EXPECT_EQ(value_bytes({3}, DType::Object), 3);  // a tag per element at least
  EXPECT_EQ(value_bytes({0, -1}, DType::Int8), -1);
  ValueBudget b(1000);
  EXPECT_EQ(b.size(), 4000 + kBudgetAllowance);
  EXPECT_TRUE(b.take(b.size() - 48));
  EXPECT_FALSE(b.take({7}, DType::Float64));  // 56 bytes: refused, nothing taken
  EXPECT_FALSE(b.take(-1));
  EXPECT_TRUE(b.take({2, 3}, DType::Float64));
  EXPECT_EQ(b.left(), 0);
  auto refusal = [&](const IntList& shape) {
    try {
      b.require(shape, DType::Float32, "the value of 'n'");
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal({}), "the value of 'n' of shape [] would pass the conversion's memory budget (0 of " +
                             std::to_string(b.size()) + " bytes left, 4 asked)");
  EXPECT_EQ(refusal({2, -1}), "the value of 'n' has a negative extent in its shape [2, -1]");
  EXPECT_EQ(refusal({int64_t{1} << 31}), "the value of 'n' of shape [2147483648] is too large");
  EXPECT_EQ(refusal({0, 5}), "accepted");  // empty
}

// The one rule for a fused activation on a folded value.
struct ActivationCase {
  const char* name;
  const char* activation;
  Tensor value;
  bool quantised;
  bool applied;
  std::vector<double> expected;
  const char* decided = nullptr;  // the condition that alone kept it from being applied
};

TEST(ImportKit, FusedActivationOnAFoldedValue) {
  const auto f32 = Tensor::from_vector<float>({-2.f, 3.f, 9.f}, {3});
  const auto i32 = Tensor::from_vector<int32_t>({-2, 3, 9}, {3});
  const auto u8 = Tensor::from_vector<uint8_t>({0, 3, 9}, {3});
  const std::vector<ActivationCase> cases = {
      {"float relu", "relu", f32, false, true, {0, 3, 9}},
      {"float relu6", "relu6", f32, false, true, {0, 3, 6}},
      {"float tanh", "tanh", Tensor::from_vector<float>({0.f}, {1}), false, true, {0}},
      {"int relu6", "relu6", i32, false, true, {0, 3, 6}},
      {"unsigned relu6", "relu6", u8, false, true, {0, 3, 6}},
      {"linear", "linear", i32, false, true, {-2, 3, 9}},
      {"quantised int stays", "relu", i32, true, false, {-2, 3, 9}, "real_values"},
      {"int tanh stays", "tanh", i32, false, false, {-2, 3, 9}, "real_values"},
      {"unknown activation stays", "sign_bit", f32, false, false, {-2, 3, 9}, "known_activation"},
  };
  constexpr steps::Step step = steps::step("tflite_fold:fused_activation_fold");
  for (const auto& c : cases) {
    NodeData n{{"op", std::string("add")}, {"activation", std::string(c.activation)}, {"np_tensor", c.value}};
    if (c.quantised) set_quant_key(n, "quant_scale", Tensor::from_vector<float>({0.5f}, {1}));
    steps::reset();
    EXPECT_EQ(apply_fused_activation<"tflite_fold:fused_activation_fold">(n), c.applied) << c.name;
    // A fold that stays declines for the one condition that failed, and is counted once.
    const auto counts = steps::counts()[step.index];
    EXPECT_EQ(counts.declined, c.decided ? 1 : 0) << c.name;
    EXPECT_EQ(counts.unexplained, 0) << c.name;
    const auto conditions = steps::condition_counts()[step.index];
    for (std::size_t k = 0; k < steps::kRows[step.index].condition_count(); ++k)
      EXPECT_EQ(conditions[k].alone, c.decided && steps::kRows[step.index].conditions[k] == c.decided ? 1 : 0)
          << c.name << ": " << steps::kRows[step.index].conditions[k];
    EXPECT_EQ(n.get_str("activation"), c.applied ? "linear" : c.activation) << c.name;
    EXPECT_EQ(n.get_tensor("np_tensor").to_doubles(), c.expected) << c.name;
    EXPECT_EQ(n.get_tensor("np_tensor").dtype(), c.value.dtype()) << c.name;
  }
}

TEST(ImportKit, StoreFoldedCastsToTheDatatypeThenActivates) {
  NodeData n{{"op", std::string("add")}, {"activation", std::string("relu6")}, {"datatype", DType::Int32}};
  ValueBudget budget(0);
  ConstantFold<"onnx_fold:constant_fold"> fold;
  ASSERT_TRUE(fold.may(budget, 16));
  store_folded<"tflite_fold:fused_activation_fold">(n, Tensor::from_vector<double>({-1.5, 7.25}, {2}), fold);
  EXPECT_EQ(n.get_tensor("np_tensor").dtype(), DType::Int32);
  EXPECT_EQ(n.get_tensor("np_tensor").to_doubles(), (std::vector<double>{0, 6}));
  EXPECT_EQ(n.get_str("activation"), "linear");
  // Without a datatype the value keeps its own type.
  NodeData plain{{"op", std::string("add")}};
  ConstantFold<"onnx_fold:constant_fold"> plain_fold;
  ASSERT_TRUE(plain_fold.may(budget, 8));
  store_value(plain, Tensor::from_vector<double>({1.5}, {1}), plain_fold);
  EXPECT_EQ(plain.get_tensor("np_tensor").dtype(), DType::Float64);
}

TEST(ImportKit, DispatchTriesPluginThenRowThenUnknown) {
  std::vector<std::string> calls;
  auto steps = [&](bool plugin_takes, bool has_row) {
    DispatchSteps s;
    s.plugin = [&calls, plugin_takes] { calls.push_back("plugin"); return plugin_takes; };
    if (has_row) s.translator = [&calls] { calls.push_back("row"); };
    s.unknown = [&calls] { calls.push_back("unknown"); };
    s.node_name = [] { return std::string("n"); };
    return s;
  };
  dispatch("ADD", steps(true, true));
  dispatch("ADD", steps(false, true));
  dispatch("FOO", steps(false, false));
  EXPECT_THAT(calls, ElementsAre("plugin", "plugin", "row", "plugin", "unknown"));
}

TEST(ImportKit, DispatchAddsTheNodeToErrorsOfBuiltinTranslatorsOnly) {
  DispatchSteps s;
  s.translator = [] { throw KeyError("np_tensor"); };
  s.node_name = [] { return std::string("conv_1"); };
  try {
    dispatch("CONV_2D", s);
    FAIL();
  } catch (const KeyError& e) {  // the type and the bare key are kept; the context is a note
    EXPECT_STREQ(e.what(), "np_tensor");
    EXPECT_THAT(e.notes(), ElementsAre("while importing node 'conv_1' (CONV_2D)"));
  }
  s.translator = [] { throw std::out_of_range("vector"); };
  s.node_name = [] () -> std::string { throw KeyError("7"); };  // the name cannot be found
  try {
    dispatch("PAD", s);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "vector");
    EXPECT_THAT(e.notes(), ElementsAre("while importing node '' (PAD)"));
  }
  s.plugin = [] () -> bool { throw TypeError("the plug-in's own"); };
  try {
    dispatch("PAD", s);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "the plug-in's own");
  }
  s.plugin = nullptr;
  s.translator = [] { throw SystemExit(2); };
  EXPECT_THROW(dispatch("PAD", s), SystemExit);
}

TEST(ImportKit, OpTableKeepsRowsInOrderAndRefusesTwins) {
  OpTable<int> t;
  t.add("B", 2);
  t.add("A", 1);
  ASSERT_NE(t.find("A"), nullptr);
  EXPECT_EQ(*t.find("A"), 1);
  EXPECT_EQ(t.find("C"), nullptr);
  EXPECT_EQ(t.rows().front().first, "B");
  EXPECT_THROW(t.add("A", 3), AssertionError);
  EXPECT_EQ(*t.find("A"), 1);
}

TEST(ImportKit, AttrReaderChecksPresenceKindAndRange) {
  const NodeData attrs{{"axis", int64_t{-1}}, {"alpha", 0.5}, {"mode", std::string("SAME")},
                       {"strides", IntList{1, 2}}, {"keep", true}, {"scales", IntList{2, 3}}};
  AttrReader r(attrs, "conv_1", "Conv");
  EXPECT_EQ(r.get_int("axis"), -1);
  EXPECT_EQ(r.get_int("keep"), 1);
  EXPECT_EQ(r.get_float("alpha"), 0.5);
  EXPECT_EQ(r.get_float("axis"), -1.0);
  EXPECT_EQ(r.get_floats("scales"), (FloatList{2, 3}));
  EXPECT_EQ(r.get_int("group", 1), 1);
  EXPECT_EQ(r.get_str("pad", "VALID"), "VALID");
  EXPECT_EQ(r.get_ints("strides"), (IntList{1, 2}));
  try {
    r.get_int("group");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "group");
  }
  try {
    r.get_int("mode", 0);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("attribute 'mode' of node 'conv_1' (Conv) holds a"));
  }
  EXPECT_THROW(r.get_ints("alpha"), ValueError);
  EXPECT_EQ(r.in_range("axis", r.get_int("axis"), -4, 3), -1);
  EXPECT_THROW(r.in_range("axis", 4, -4, 3), ValueError);
  EXPECT_THROW(r.in_range("strides", IntList{1, 0}, 1, 64), ValueError);
  EXPECT_EQ(r.one_of("mode", r.get_str("mode"), {"SAME", "VALID"}), "SAME");
  EXPECT_THROW(r.one_of("mode", "FULL", {"SAME", "VALID"}), ValueError);
}

TEST(ImportKit, EmitAddsTheNodeWithEdgesFromItsOperands) {
  Graph g;
  for (const char* n : {"x", "w", "b"}) g.add_node(n, {{"op", std::string("constant")}});
  // Operands from the vocabulary: input, filter, bias, whatever order the attributes have.
  emit(g, "c", {{"op", std::string("conv")}, {"bias", std::string("b")}, {"filter", std::string("w")},
                {"input", std::string("x")}});
  EXPECT_EQ(edges(g), (decltype(edges(g)){{"x", "c"}, {"w", "c"}, {"b", "c"}}));
  // A list operand in list order, a repeat gives one edge.
  emit(g, "j", {{"op", std::string("concat")}, {"values", StrList{"w", "c", "w"}}});
  EXPECT_EQ(g.predecessors("j"), (std::vector<std::string>{"w", "c"}));
  // Explicit operands in the order given; a missing one adds nothing.
  try {
    emit(g, "r", {{"op", std::string("relu")}, {"x", std::string("c")}}, {"c", "gone"});
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "gone");
  }
  EXPECT_FALSE(g.has_node("r"));
  // Formats whose layers of some types make no node: the operand becomes a bare node after it.
  emit(g, "s", {{"op", std::string("relu")}, {"x", std::string("ghost")}}, {"ghost"}, MissingOperand::Bare);
  EXPECT_EQ(g.nodes().back(), "ghost");
  EXPECT_TRUE(g.node("ghost").empty());
  EXPECT_EQ(g.predecessors("s"), (std::vector<std::string>{"ghost"}));
}

// A clean-up step is handed the graph read-only: it changes it through the rewriter or not at all.
static_assert(std::is_same_v<decltype(std::declval<CleanupScope&>().graph), const Graph&>);
static_assert(std::is_same_v<decltype(std::declval<CleanupScope&>().outputs), const StrList&>);

struct Steps : CleanupScope {
  using CleanupScope::CleanupScope;
  std::vector<std::string> ran;
};

TEST(ImportKit, CleanupStepsRunInTheirOrderOrOneAlone) {
  Graph g;
  g.add_node("x", {{"op", std::string("external")}});
  StrList outputs{"x"}, inputs{"x"};
  Steps ctx(g, outputs, &inputs);
  constexpr CleanupStep<Steps> steps[] = {
      {"mark", [](Steps& c) {
         c.ran.push_back("mark");
         c.rewriter().set_attr(c.graph.nodes().front(), "format", std::string("nhwc"));
       }},
      {"rename", [](Steps& c) {
         c.ran.push_back("rename");
         Rewriter rw = c.rewriter();
         rw.rename("x", "input");
         rw.commit();
       }},
  };
  run_cleanup(steps, ctx);
  EXPECT_EQ(ctx.ran, (std::vector<std::string>{"mark", "rename"}));
  EXPECT_EQ(g.node("input").get_str("format"), "nhwc");
  EXPECT_EQ(inputs, StrList{"input"});  // the scope's rewriters carry the inputs it was given
  run_cleanup_step(steps, "mark", ctx);
  EXPECT_EQ(ctx.ran.back(), "mark");
  EXPECT_THROW(run_cleanup_step(steps, "prune", ctx), KeyError);
  EXPECT_EQ(ctx.ran.size(), 3u);
}

// Node k reads the nodes of operands[k] (-1: no node).
NodeReads node_reads(const std::vector<std::vector<int64_t>>& operands) {
  NodeReads reads;
  for (const auto& o : operands) {
    reads.begin_node();
    for (int64_t p : o) reads.read(p);
  }
  return reads;
}

// Depth first from the outputs, operands in their order; what reaches no output after, walked
// from the nodes nothing reads in the sinks' order; a cycle no walk reaches last. Ranked: the
// ready node of the lowest rank first.
TEST(ImportKit, NodeOrdersWalkTheGraph) {
  // 0 a(), 1 b(), 2 c(b, a) the output; 3 d(a), 4 e(d), 5 z() reach no output
  const NodeReads reads = node_reads({{}, {}, {1, -1, 0}, {0}, {3}, {}});
  const auto by_index = [](int64_t a, int64_t b) { return a < b; };
  EXPECT_EQ(depth_first_order(reads, std::vector<int64_t>{2}, by_index), (std::vector<int64_t>{1, 0, 2, 3, 4, 5}));
  EXPECT_EQ(depth_first_order(reads, std::vector<int64_t>{2}, [](int64_t a, int64_t b) { return a > b; }),
            (std::vector<int64_t>{1, 0, 2, 5, 3, 4}));
  // (outputs no node computes, an output twice)
  EXPECT_EQ(depth_first_order(reads, std::vector<int64_t>{-1, 4, 2, 4}, by_index),
            (std::vector<int64_t>{0, 3, 4, 1, 2, 5}));
  EXPECT_EQ(ranked_order(reads, std::vector<int64_t>{10, 20, 15, 5, 30, 25}),
            (std::vector<int64_t>{0, 3, 1, 2, 5, 4}));
  // 0 and 1 read each other, 2 reads itself: never ready, and no walk from an output reaches them
  const NodeReads cycle = node_reads({{1}, {0}, {2}, {}});
  EXPECT_EQ(depth_first_order(cycle, std::vector<int64_t>{3}, by_index), (std::vector<int64_t>{3, 0, 1, 2}));
  EXPECT_EQ(ranked_order(cycle, std::vector<int64_t>{0, 1, 2, 3}), (std::vector<int64_t>{3, 0, 1, 2}));
  EXPECT_THROW(ranked_order(cycle, std::vector<int64_t>{0}), ValueError);
}

// Random acyclic graphs listed in random orders: both orders are topological orders of every
// node, and the same nodes in the same order whatever the order listed.
TEST(ImportKit, NodeOrdersAreTheGraphsWhateverTheOrderListed) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 30);
    // node j reads up to three earlier nodes; some nodes are outputs, in a drawn order
    std::vector<std::vector<int64_t>> reads_of(static_cast<std::size_t>(n));
    for (int j = 1; j < n; ++j)
      for (unsigned r = rng() % 4; r > 0; --r) reads_of[static_cast<std::size_t>(j)].push_back(static_cast<int64_t>(rng() % j));
    std::vector<int64_t> outputs;
    for (int j = 0; j < n; ++j)
      if (rng() % 4 == 0) outputs.push_back(j);
    std::shuffle(outputs.begin(), outputs.end(), rng);
    std::vector<int64_t> rank(static_cast<std::size_t>(n));
    std::iota(rank.begin(), rank.end(), 0);
    std::shuffle(rank.begin(), rank.end(), rng);
    std::vector<int64_t> first_depth, first_ranked;
    for (int listing = 0; listing < 4; ++listing) {
      // listed[i]: the node listed i-th (the first listing topological, the others any)
      std::vector<int64_t> listed(static_cast<std::size_t>(n)), at(static_cast<std::size_t>(n));
      std::iota(listed.begin(), listed.end(), 0);
      if (listing > 0) std::shuffle(listed.begin(), listed.end(), rng);
      for (int i = 0; i < n; ++i) at[static_cast<std::size_t>(listed[static_cast<std::size_t>(i)])] = i;
      std::vector<std::vector<int64_t>> operands;
      std::vector<int64_t> ranks, roots;
      for (int64_t node : listed) {
        operands.emplace_back();
        for (int64_t p : reads_of[static_cast<std::size_t>(node)]) operands.back().push_back(at[static_cast<std::size_t>(p)]);
        ranks.push_back(rank[static_cast<std::size_t>(node)]);
      }
      for (int64_t o : outputs) roots.push_back(at[static_cast<std::size_t>(o)]);
      const NodeReads reads = node_reads(operands);
      const auto named = [&](std::vector<int64_t> order) {
        for (auto& k : order) k = listed[static_cast<std::size_t>(k)];
        return order;
      };
      const std::vector<int64_t> depth = named(depth_first_order(reads, roots, [&](int64_t a, int64_t b) {
        return listed[static_cast<std::size_t>(a)] < listed[static_cast<std::size_t>(b)];
      }));
      const std::vector<int64_t> ranked = named(ranked_order(reads, ranks));
      for (const auto* order : {&depth, &ranked}) {
        std::vector<int64_t> place(static_cast<std::size_t>(n), -1);
        for (std::size_t i = 0; i < order->size(); ++i) place[static_cast<std::size_t>((*order)[i])] = static_cast<int64_t>(i);
        ASSERT_EQ(order->size(), static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
          ASSERT_GE(place[static_cast<std::size_t>(j)], 0);
          for (int64_t p : reads_of[static_cast<std::size_t>(j)])
            ASSERT_LT(place[static_cast<std::size_t>(p)], place[static_cast<std::size_t>(j)]) << "trial " << trial;
        }
      }
      if (listing == 0) {
        first_depth = depth;
        first_ranked = ranked;
        continue;
      }
      ASSERT_EQ(depth, first_depth) << "trial " << trial << ", listing " << listing;
      ASSERT_EQ(ranked, first_ranked) << "trial " << trial << ", listing " << listing;
    }
  }
}

// A chain of 200,000 nodes listed last to first: no walk recurses.
TEST(ImportKit, NodeOrdersTakeLongChains) {
  constexpr int64_t n = 200000;
  std::vector<std::vector<int64_t>> operands(n);
  for (int64_t k = 0; k + 1 < n; ++k) operands[static_cast<std::size_t>(k)] = {k + 1};
  const NodeReads reads = node_reads(operands);
  std::vector<int64_t> backwards(n);
  std::iota(backwards.rbegin(), backwards.rend(), 0);
  EXPECT_EQ(depth_first_order(reads, std::vector<int64_t>{0}, std::less<>()), backwards);
  EXPECT_EQ(depth_first_order(reads, std::vector<int64_t>{}, std::less<>()), backwards);
  EXPECT_EQ(ranked_order(reads, std::vector<int64_t>(n, 0)), backwards);
}

TEST(ImportKit, FillAndExtents) {
  EXPECT_EQ(fill("Operation %s not supported", "FOO"), "Operation FOO not supported");
  EXPECT_EQ(fill("code %d, 100%", "7"), "code 7, 100%");
  EXPECT_EQ(fill("no slot", "x"), "no slot");
  EXPECT_EQ(extents(IntList{1, -2}, "pads"), (IntList{1, -2}));
  EXPECT_THROW(extents(IntList{int64_t{1} << 31}, "pads"), ValueError);
}

}  // namespace
}  // namespace oxa::importer
