// The hash index against std::unordered_map on long random runs of inserts, look-ups and
// erasures, with both kinds of slot (a pointer handle beside the whole hash, a 32-bit position
// beside half of it) and with a hash that sends every key to a few homes at both ends of the
// table, so that probe runs collide, wrap around and are closed again by erasures.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxa/core/hash_index.h"

namespace oxa {
namespace {

// Four homes at the start of the table and four at its end, and only two distinct upper halves.
struct FewHomes {
  std::size_t operator()(std::string_view s) const {
    const std::size_t c = static_cast<unsigned char>(s.back()) % 8;
    return c < 4 ? c : SIZE_MAX - c;
  }
};

struct Item {
  std::string name;
};

// Pointer handles into a stable pool of items, one per key.
struct ByPointer {
  std::deque<Item> items;
  Item* handle(std::size_t k) { return &items[k]; }
  auto key_of() const { return NameMember{}; }
};
// Positions into the key list itself.
struct ByPosition {
  std::vector<std::string>* keys;
  uint32_t handle(std::size_t k) { return static_cast<uint32_t>(k); }
  auto key_of() const {
    return [keys = keys](uint32_t p) -> std::string_view { return (*keys)[p]; };
  }
};

template <class Index, class Handles>
void agrees_with_a_map(Handles handles, std::vector<std::string>& keys, unsigned seed) {
  Index index;
  std::unordered_map<std::string, std::size_t> model;  // key -> its number in `keys`
  const auto key_of = handles.key_of();
  std::mt19937 rng(seed);
  for (int step = 0; step < 40000; ++step) {
    // Fill more than empty over the first half of the run, so that the table grows several
    // times; then empty more than fill.
    const std::size_t k = rng() % keys.size();
    const std::string& key = keys[k];
    const std::size_t h = index.hash(key);
    const bool filed = model.count(key) != 0;
    const unsigned roll = rng() % 10;
    if (roll < (step < 20000 ? 5u : 2u)) {
      if (!filed) {
        index.insert(handles.handle(k), h, key_of);
        model.emplace(key, k);
      }
    } else if (roll < 7) {
      if (filed) {
        index.erase(handles.handle(k), h, key_of);
        model.erase(key);
      }
    } else if (roll == 9 && step % 997 == 0) {
      index.reserve(model.size() * 3, key_of);
    }
    const auto found = index.find(key, h, key_of);
    const auto it = model.find(key);
    ASSERT_EQ(found, it == model.end() ? Index::none : handles.handle(it->second)) << "step " << step;
    ASSERT_EQ(index.size(), model.size()) << "step " << step;
  }
  // Every filed key is still found, every other one not.
  for (std::size_t k = 0; k < keys.size(); ++k)
    EXPECT_EQ(index.find(keys[k], index.hash(keys[k]), key_of),
              model.count(keys[k]) ? handles.handle(k) : Index::none);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find(keys[0], index.hash(keys[0]), key_of), Index::none);
}

template <class Hash>
void run_both_slot_kinds(unsigned seed) {
  std::vector<std::string> keys;
  for (int i = 0; i < 700; ++i) keys.push_back("layer/" + std::to_string(i * 7919 % 1000));
  ByPointer pointers;
  for (const auto& k : keys) pointers.items.push_back({k});
  agrees_with_a_map<HashIndex<Item*, nullptr, Hash>>(pointers, keys, seed);
  agrees_with_a_map<HashIndex<uint32_t, UINT32_MAX, Hash>>(ByPosition{&keys}, keys, seed);
}

TEST(HashIndex, AgreesWithAMapThroughGrowthAndErasures) {
  for (unsigned seed : {1u, 2u, 3u}) run_both_slot_kinds<std::hash<std::string_view>>(seed);
}

TEST(HashIndex, AgreesWithAMapWhenKeysCollide) {
  for (unsigned seed : {1u, 2u}) run_both_slot_kinds<FewHomes>(seed);
}

TEST(KeyPositions, FindsTheKeysOfAnArrayAsItGrows) {
  std::vector<std::string> keys;
  const auto key_at = [&](std::size_t p) -> std::string_view { return keys[p]; };
  KeyPositions index;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("t" + std::to_string(i));
    index.push(keys.size(), KeyPositions::hash(keys.back()), key_at);
  }
  KeyPositions rebuilt;
  rebuilt.assign(keys.size(), key_at, 1000);
  for (const KeyPositions* x : {&index, &rebuilt}) {
    for (std::size_t p = 0; p < keys.size(); ++p) EXPECT_EQ(x->find(keys[p], key_at), p);
    EXPECT_EQ(x->find("t300", key_at), KeyPositions::npos);
  }
}

}  // namespace
}  // namespace oxa
