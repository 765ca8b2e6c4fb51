// The MMdnn weight reader on pickles written here opcode by opcode: arrays that share their bytes,
// objects dropped by the thousand between the ones kept, and a pickle that builds far more than
// its size (or, sharing one bytes object, does not).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "oxa/core/errors.h"
#include "oxa/mmdnn/weight_file.h"

namespace {

using namespace std::string_literals;

std::string le4(uint32_t v) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(v >> (8 * k));
  return out;
}

std::string text(std::string_view s) { return "X" + le4(static_cast<uint32_t>(s.size())) + std::string(s); }

// A protocol-2 pickle with numpy's array reconstruction at memo 1, numpy.ndarray at 2 and the
// dtype float32 at 4, as numpy writes them.
const std::string kHead = "\x80\x02"s + "cnumpy.core.multiarray\n_reconstruct\nq\x01" "0" + "cnumpy\nndarray\nq\x02" "0" +
                          "cnumpy\ndtype\nq\x03" "0" + "h\x03" + text("f4") + "\x89\x88\x87R" + "q\x04" "0";

// A float32 array of `count` elements whose bytes are pushed by `data` (a BINBYTES, or a BINGET of
// bytes in the memo); a Fortran-ordered one is of shape [count / 2, 2].
std::string array(uint32_t count, const std::string& data, bool fortran = false) {
  const std::string shape = fortran ? "J"s + le4(count / 2) + "K\x02\x86" : "J"s + le4(count) + "\x85";
  return "h\x01h\x02K\x00\x85" "C\x01" "b\x87R("s + shape + "h\x04" + (fortran ? "\x88" : "\x89") + data + "tb";
}

std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

oxa::mmdnn::WeightMap parse(const std::string& p) {
  return oxa::mmdnn::parse_weight_file(reinterpret_cast<const uint8_t*>(p.data()), p.size());
}

// {"l": {"a": array, (a million objects made and dropped, a list holding itself among them)
//        "b": an array of the same bytes}}
TEST(MmdnnWeightFile, ArraysOfSharedBytesStayApartAndDroppedObjectsGo) {
  const std::string raw = floats({1, 2, 3});
  std::string garbage;
  for (int k = 0; k < 300000; ++k) garbage += "]q\x06h\x06" "a0N0K\x07" "0"s;
  const std::string p = kHead + "}" + text("l") + "}(" + text("a") + array(3, "B" + le4(12) + raw + "q\x05") +
                        garbage + text("b") + array(3, "h\x05") + "us.";
  auto w = parse(p);
  ASSERT_EQ(w.size(), 1u);
  oxa::Tensor a = w.at("l").at("a");
  const oxa::Tensor& b = w.at("l").at("b");
  EXPECT_EQ(b.to_doubles(), (std::vector<double>{1, 2, 3}));
  // Both view the one bytes object, read-only: a write through either copies first.
  a.mutable_values<float>()[0] = 9;
  EXPECT_EQ(a.to_doubles(), (std::vector<double>{9, 2, 3}));
  EXPECT_EQ(w.at("l").at("a").to_doubles(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(b.to_doubles(), (std::vector<double>{1, 2, 3}));
}

// A memo entry far past the others (kept apart, not after a gap of millions of empty entries) is
// read back, and MEMOIZE still takes the index after the highest one.
TEST(MmdnnWeightFile, MemoEntriesPastAGapAreKeptApart) {
  const std::string far = "r" + le4((1 << 24) - 1), after = "j" + le4(1 << 24);
  EXPECT_TRUE(parse("\x80\x02}"s + far + "0" + "j" + le4((1 << 24) - 1) + ".").empty());
  try {
    parse("\x80\x02}"s + far + "0]\x94" "0" + after + ".");
    ADD_FAILURE() << "read";
  } catch (const oxa::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("it holds a list"), std::string::npos) << e.what();
  }
}

// One megabyte of bytes in the memo, made into arrays again and again and kept in a list: arrays
// in C order all view the one bytes object, so the pickle reads in its own size; Fortran-ordered
// ones each need their values transposed, far more than a file of this size holds.
TEST(MmdnnWeightFile, APickleThatBuildsFarMoreThanItsSizeIsRefused) {
  constexpr uint32_t kCount = 1 << 18;
  for (bool fortran : {false, true}) {
    std::string p = kHead + "]q\x06" + "B" + le4(4 * kCount) + std::string(4 * kCount, '\x01') + "q\x05" "0";
    for (int k = 0; k < 200; ++k) p += "h\x06" + array(kCount, "h\x05", fortran) + "a0";
    p += "0}.";
    if (!fortran) {
      EXPECT_TRUE(parse(p).empty());
      continue;
    }
    try {
      parse(p);
      ADD_FAILURE() << "read";
    } catch (const oxa::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("more than a weight file of " + std::to_string(p.size()) + " bytes needs"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
