// Shape helpers: broadcasting, fully connected, split, concat and slice shapes, SAME padding.
#include <gtest/gtest.h>

#include "oxa/core/errors.h"
#include "oxa/shapes/shapes.h"

using namespace oxa::shapes;

// Each pair runs in both operand orders and through both functions, so the result may depend on
// neither. Shapes align at their last axis, and an extent of 1 stretches even to 0: {0, 1} with
// {1, 5} gives {0, 5}, not {1, 5}.
TEST(Dimsmith, BroadcastFollowsNumpy) {
  struct Case { Dims x, y, want; };
  const Case cases[] = {
      {{4, 1, 3}, {3}, {4, 1, 3}}, {{3}, {2, 3}, {2, 3}},   {{}, {5}, {5}},
      {{2, 1}, {1, 3}, {2, 3}},    {{4, 1}, {1, 4}, {4, 4}}, {{1, 6}, {6, 1}, {6, 6}},
      {{0, 1}, {1, 5}, {0, 5}},    {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(define_elementwise_binary_output_shape(c.x, c.y), c.want);
    EXPECT_EQ(calc_binary_output(c.y, c.x), c.want);
  }
}

TEST(Dimsmith, BroadcastMismatchNamesBothShapes) {
  try {
    define_elementwise_binary_output_shape({2, 3}, {4, 3});
    // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
    FAIL();
  } catch (const oxa::AssertionError& e) {
    EXPECT_STREQ(e.what(), "Binary operands could not be broadcast together with shapes [2, 3], [4, 3]");
  }
  EXPECT_THROW(calc_binary_output({5}, {2, 3}), oxa::AssertionError);
}

TEST(Dimsmith, OtherShapes) {
  EXPECT_EQ(fully_connected_shape({1, 7, 7, 512}, {512, 10}), (Dims{1, 7, 7, 10}));
  EXPECT_EQ(fully_connected_shape({8}, {8, 4}), (Dims{4}));
  // The extent on the split axis is the shape's minus the offset's: 8 - 4 = 4.
  EXPECT_EQ(split_shape({0, 0, 4, 0}, {1, 8, 8, 3}, 2), (Dims{1, 8, 4, 3}));
  // A negative axis counts from the end of each list, so a one-entry offset list works here, while
  // axis 2 is out of its range.
  EXPECT_EQ(split_shape({0}, {1, 8, 8, 3}, -1), (Dims{1, 8, 8, 3}));
  EXPECT_THROW(split_shape({0}, {1, 8, 8, 3}, 2), oxa::IndexError);
  EXPECT_EQ(concat_shape({{1, 4, 4, 8}, {1, 4, 4, 16}}, -1), (Dims{1, 4, 4, 24}));
  EXPECT_THROW(concat_shape({}, 0), oxa::IndexError);
  EXPECT_THROW(concat_shape({{1, 2}, {1, 2}}, 2), oxa::IndexError);
  // The difference does not fit in int64_t, which must raise an error rather than wrap.
  EXPECT_THROW(split_shape({INT64_MIN}, {INT64_MAX}, 0), oxa::ValueError);
  EXPECT_THROW(split_shape({0, 0, 6, 0}, {1, 8, 4, 3}, 2), oxa::ValueError);  // a part of negative size
  EXPECT_EQ(slice_shape({1, 10, 10, 3}, 4, {0, 2, 2, 0}, {1, 8, 8, 3}), (Dims{1, 6, 6, 3}));
  // Axes past the count of 2 keep their extent, and 8 - 5.5 = 2.5 comes out as 2.
  EXPECT_EQ(slice_shape({1, 10, 10, 3}, 2, {0, 5.5}, {1, 8}), (Dims{1, 2, 10, 3}));
  // Equal begin and end leave the input's extent of 10 instead of giving 0.
  EXPECT_EQ(slice_shape({1, 10}, 2, {0, 8}, {1, 8}), (Dims{1, 10}));
  EXPECT_THROW(slice_shape({1}, 2, {0, 0}, {1, 4}), oxa::IndexError);
}

TEST(Dimsmith, SamePaddingCoversEveryWindowAndSplitsTheOddEntryAsAsked) {
  struct Row {
    int64_t in, extent, stride;
    bool odd_at_head;
    int64_t out, head, tail;
  };
  // The output is in / stride rounded up, and the total padding is (out - 1) * stride + extent -
  // in, at least 0. For 224, 7, 2 that is 222 + 7 - 224 = 5, split 2 and 3; for 4, 2, 4 it is -2,
  // so 0.
  for (const Row& r : {Row{5, 3, 2, false, 3, 1, 1}, Row{6, 3, 2, false, 3, 0, 1}, Row{6, 3, 2, true, 3, 1, 0},
                       Row{7, 1, 3, false, 3, 0, 0}, Row{4, 2, 4, false, 1, 0, 0}, Row{224, 7, 2, false, 112, 2, 3}}) {
    const WindowPadding p = same_padding(r.in, r.extent, r.stride, r.odd_at_head);
    EXPECT_EQ(p.out, r.out) << r.in << " " << r.extent << " " << r.stride;
    EXPECT_EQ(p.head, r.head) << r.in << " " << r.extent << " " << r.stride;
    EXPECT_EQ(p.tail, r.tail) << r.in << " " << r.extent << " " << r.stride;
  }
}
