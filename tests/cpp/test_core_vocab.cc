#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oxa/core/op_vocab.h"

namespace oxa {
namespace {

TEST(OpVocabulary, OneRowPerOpWithItsWriterContract) {
  std::set<std::string_view> names;
  int writers = 0;
  for (const auto& info : all_ops()) {
    EXPECT_TRUE(names.insert(info.op).second) << info.op;
    writers += info.has_writer();
    if (!info.has_writer()) {
      EXPECT_TRUE(info.required.empty() && info.optional.empty()) << info.op;
    }
  }
  EXPECT_EQ(writers, 50);
  EXPECT_EQ(all_ops().size(), 64u);

  const OpInfo* conv = find_op("conv");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->layer_type, "conv2d");
  EXPECT_EQ(conv->required, (std::vector<std::string_view>{"input", "filter", "dilation", "stride", "groups"}));
  EXPECT_TRUE(conv->common);
  EXPECT_EQ(find_op("transpose")->layer_type, "shuffle");
  EXPECT_EQ(find_op("neg")->layer_type, "none");  // a writer whose layer type is "none"
  EXPECT_FALSE(find_op("constant")->common);
  EXPECT_FALSE(find_op("cast")->has_writer());
  EXPECT_EQ(find_op("Conv"), nullptr);
  EXPECT_EQ(common_layer_keys().size(), 5u);
}

}  // namespace
}  // namespace oxa
