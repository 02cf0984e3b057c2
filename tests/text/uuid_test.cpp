// Random version-4 UUIDs.
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A failed ASSERT returns only from this helper, so the calling test goes on. 36 characters are 32
// digits and four hyphens.
void expect_form(const std::string& id) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(is_lower_hex(id[i])) << id;
        }
    }
    EXPECT_EQ(id[14], '4') << id;  // Version nibble.
    // Variant 10xx: the first nibble of the fourth group is 8, 9, a or b.
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
}

TEST(Uuid, FormAndUniqueness) {
    std::set<std::string> seen;
    std::set<char> variant_nibbles;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = ml::new_uuid_v4();
        expect_form(id);
        variant_nibbles.insert(id[19]);
        // insert() reports false in `second` when the value was already there.
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    }
    EXPECT_EQ(seen.size(), 10000u);
    // With 10,000 random draws from four values, missing one by chance is practically impossible.
    EXPECT_EQ(variant_nibbles.size(), 4u);  // All four variant nibbles turn up.
}

TEST(Uuid, ThreadsGetDistinctValues) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. Each thread appends
        // only to its own vector, and the outer one was sized beforehand, so no lock is needed.
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kEach; ++i) results[static_cast<std::size_t>(t)].push_back(ml::new_uuid_v4());
        });
    }
    // The results may be read only after every thread has ended.
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& r : results) {
        for (const auto& id : r) {
            expect_form(id);
            all.insert(id);
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
