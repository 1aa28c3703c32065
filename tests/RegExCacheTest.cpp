// Tests of the pool of compiled regular expressions: lending, returning,
// reuse, failed compilation and simultaneous borrowers.

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "RegExCache.h"

namespace {

// Exercises the borrowing cycle of the pool: constructing a RegExCache takes an expression for its
// pattern, the regex member points to it while the object lives, and the end of the scope puts it
// back on that pattern's idle list in REGEX_CACHE. The tests tell expressions apart by address and
// read the idle lists through IdleCount or directly, under REGEX_CACHE_LOCK. Scopes in braces
// therefore matter, since they decide when an expression comes back.
static_assert(!std::is_copy_constructible_v<RegExCache> && !std::is_copy_assignable_v<RegExCache>);

// The pool is process-wide; each test uses patterns of its own.
size_t IdleCount(const std::string& pattern) {
    // The lookup uses find, since operator[] would add an empty list for an unknown pattern. An
    // absent pattern and an empty list both give 0.
    std::lock_guard<std::mutex> lock(RegExCache::REGEX_CACHE_LOCK);
    auto it = RegExCache::REGEX_CACHE.find(pattern);
    return it == RegExCache::REGEX_CACHE.end() ? 0 : it->second.size();
}

TEST(RegExCacheTest, NestedBorrowersGetDistinctExpressionsThatAreReusedInTurn) {
    const std::string pattern = "nested-([a-z]+)";
    std::regex* first = nullptr;
    std::regex* second = nullptr;
    {
        RegExCache outer(pattern);
        RegExCache inner(pattern);
        first = outer.regex;
        second = inner.regex;
        EXPECT_NE(first, second);
        std::smatch match;
        std::string text = "x nested-abc y";
        ASSERT_TRUE(std::regex_search(text, match, *inner.regex));
        EXPECT_EQ(match[1], "abc");
        // Both expressions are out on loan here, so the list holds none of them.
        EXPECT_EQ(IdleCount(pattern), 0u);
    }
    // inner ends first, so it is the first to be lent again.
    EXPECT_EQ(IdleCount(pattern), 2u);
    {
        RegExCache again(pattern);
        EXPECT_EQ(again.regex, second);
        EXPECT_EQ(IdleCount(pattern), 1u);
    }
    {
        RegExCache again(pattern);
        EXPECT_EQ(again.regex, first);
    }
    EXPECT_EQ(IdleCount(pattern), 2u);
}

TEST(RegExCacheTest, EachPatternHasItsOwnPool) {
    {
        RegExCache a("pool-a");
        RegExCache b("pool-b");
        EXPECT_TRUE(std::regex_match("pool-a", *a.regex));
        EXPECT_FALSE(std::regex_match("pool-a", *b.regex));
    }
    EXPECT_EQ(IdleCount("pool-a"), 1u);
    EXPECT_EQ(IdleCount("pool-b"), 1u);
}

TEST(RegExCacheTest, BadPatternThrowsAndLeavesAnEmptyListAndAFreeLock) {
    const std::string pattern = "broken([";
    EXPECT_THROW(RegExCache bad(pattern), std::regex_error);
    {
        std::unique_lock<std::mutex> lock(RegExCache::REGEX_CACHE_LOCK, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
        // IdleCount cannot tell an empty list from a missing one, so the map is searched here. The
        // block also ends the lock before the next attempt.
        auto it = RegExCache::REGEX_CACHE.find(pattern);
        ASSERT_NE(it, RegExCache::REGEX_CACHE.end());
        EXPECT_TRUE(it->second.empty());
    }
    // The next attempt fails the same way rather than lending nothing.
    EXPECT_THROW(RegExCache bad(pattern), std::regex_error);
}

TEST(RegExCacheTest, SimultaneousBorrowersOnThreadsNeverShare) {
    const std::string pattern = "thread-[0-9]+";
    constexpr int THREADS = 8;
    std::vector<std::regex*> lent(THREADS, nullptr);
    // Elements are int because threads write neighbouring ones at once; vector<bool> packs its
    // flags into shared words, which would make that a data race.
    std::vector<int> matched(THREADS, 0);
    // Every thread holds its expression until all have borrowed one.
    std::barrier allBorrowed(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++) {
        threads.emplace_back([&, i] {
            RegExCache cache(pattern);
            lent[i] = cache.regex;
            allBorrowed.arrive_and_wait();
            matched[i] = std::regex_match("thread-" + std::to_string(i), *cache.regex);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A set drops equal pointers, so its size reaches 8 only if no two threads held the same
    // expression.
    EXPECT_EQ(std::set<std::regex*>(lent.begin(), lent.end()).size(), size_t(THREADS));
    EXPECT_EQ(std::count(matched.begin(), matched.end(), 1), THREADS);
    EXPECT_EQ(IdleCount(pattern), size_t(THREADS));
}

}  // namespace
