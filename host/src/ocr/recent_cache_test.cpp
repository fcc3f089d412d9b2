#include "ocr/recent_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::ocr {
namespace {

// One step on a cache: `put` keeps `value` under `key`; a look (`put` false) expects `value`
// under `key`, or none where `value` is empty.
struct Step {
  bool put;
  uint64_t key;
  std::string value;
};

struct Case {
  const char* name;
  size_t capacity;
  std::vector<Step> steps;
  size_t size_after;
};

TEST(RecentCache, KeepsTheMostRecentlyUsedUpToItsCapacity) {
  const std::vector<Case> cases = {
      {"a miss on an empty cache", 4, {{false, 1, ""}}, 0},
      {"a hit", 4, {{true, 1, "a"}, {false, 1, "a"}, {false, 2, ""}}, 1},
      {"the least recently put goes first",
       2,
       {{true, 1, "a"},
        {true, 2, "b"},
        {true, 3, "c"},
        {false, 1, ""},
        {false, 2, "b"},
        {false, 3, "c"}},
       2},
      {"a hit makes its entry the most recent",
       2,
       {{true, 1, "a"},
        {true, 2, "b"},
        {false, 1, "a"},
        {true, 3, "c"},
        {false, 2, ""},
        {false, 1, "a"},
        {false, 3, "c"}},
       2},
      {"a put under a kept key replaces it and makes it the most recent",
       2,
       {{true, 1, "a"},
        {true, 2, "b"},
        {true, 1, "A"},
        {true, 3, "c"},
        {false, 2, ""},
        {false, 1, "A"}},
       2},
      {"a put under a kept key takes no second place",
       3,
       {{true, 1, "a"},
        {true, 1, "b"},
        {true, 1, "c"},
        {true, 2, "d"},
        {true, 3, "e"},
        {false, 1, "c"},
        {false, 2, "d"},
        {false, 3, "e"}},
       3},
      {"a capacity of one keeps the last",
       1,
       {{true, 1, "a"}, {true, 2, "b"}, {false, 1, ""}, {false, 2, "b"}},
       1},
      {"a capacity of none keeps nothing", 0, {{true, 1, "a"}, {false, 1, ""}}, 0},
      {"a miss leaves the order alone",
       2,
       {{true, 1, "a"},
        {true, 2, "b"},
        {false, 9, ""},
        {true, 3, "c"},
        {false, 1, ""},
        {false, 2, "b"}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentCache<uint64_t, std::string> cache(c.capacity);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.put) {
        cache.put(s.key, s.value);
        continue;
      }
      const std::optional<std::string> kept = cache.find(s.key);
      if (s.value.empty()) {
        EXPECT_FALSE(kept.has_value()) << "key " << s.key << " kept as " << kept.value_or("");
      } else {
        ASSERT_TRUE(kept.has_value()) << "key " << s.key;
        EXPECT_EQ(*kept, s.value);
      }
    }
    EXPECT_EQ(cache.size(), c.size_after);
  }
}

TEST(RecentCache, ClearDropsEverything) {
  RecentCache<uint64_t, std::string> cache(8);
  for (uint64_t k = 0; k < 8; ++k) cache.put(k, std::to_string(k));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  for (uint64_t k = 0; k < 8; ++k) EXPECT_FALSE(cache.find(k).has_value()) << k;
  cache.put(3, "again");
  EXPECT_EQ(cache.find(3).value_or(""), "again");
}

// At its full capacity, the cache drops exactly the entries not used since the others.
TEST(RecentCache, AFullCacheDropsTheEntriesLeastRecentlyUsed) {
  constexpr size_t kCapacity = 64;
  RecentCache<uint64_t, std::string> cache(kCapacity);
  for (uint64_t k = 0; k < kCapacity; ++k) cache.put(k, std::to_string(k));
  for (uint64_t k = 0; k < kCapacity; k += 2)
    ASSERT_TRUE(cache.find(k).has_value()) << k;  // evens used again
  for (uint64_t k = kCapacity; k < kCapacity + kCapacity / 2; ++k) cache.put(k, std::to_string(k));
  EXPECT_EQ(cache.size(), kCapacity);
  for (uint64_t k = 0; k < kCapacity; ++k) EXPECT_EQ(cache.find(k).has_value(), k % 2 == 0) << k;
}

}  // namespace
}  // namespace qel::ocr
