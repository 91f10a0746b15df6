#include "base/fifo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {
namespace fifo_test {

using Queue = fifo::Queue<std::string>;

// Pushes and takes in the order of a script ("+" pushes the next number, "-" takes one) and
// returns what was taken.
std::vector<std::string> run(Queue& queue, std::string_view script, int& next) {
    std::vector<std::string> taken;
    for (char step : script) {
        if (step == '+') queue.push_back(std::to_string(next++));
        else taken.push_back(queue.pop_front());
    }
    return taken;
}

}  // namespace fifo_test

TEST(Fifo, TakesItemsInArrivalOrderAcrossDrainsAndCompaction) {
    struct Case {
        std::string script;
        std::vector<std::string> taken;
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {"", {}, 0},
        {"+-", {"0"}, 0},
        {"++-+--", {"0", "1", "2"}, 0},
        {"+++-", {"0"}, 2},
        // Past the compaction point, with items still held.
        {std::string(40, '+') + std::string(35, '-'), {}, 5},
    };
    for (const auto& c : cases) {
        fifo::Queue<std::string> queue;
        int next = 0;
        auto taken = fifo_test::run(queue, c.script, next);
        if (!c.taken.empty()) {
            EXPECT_EQ(taken, c.taken) << c.script;
        }
        for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], std::to_string(i)) << c.script;
        EXPECT_EQ(queue.size(), c.left) << c.script;
        EXPECT_EQ(queue.empty(), c.left == 0) << c.script;
        if (c.left > 0) {
            EXPECT_EQ(queue.front(), std::to_string(taken.size())) << c.script;
        }
    }
}

TEST(Fifo, HoldsNoStorageUntilUsedAndLittleOnceDrained) {
    fifo::Queue<std::string> queue;
    EXPECT_EQ(queue.capacity(), 0u);
    int next = 0;
    fifo_test::run(queue, "++-", next);
    EXPECT_LE(queue.capacity(), fifo::Queue<std::string>::kKeptSlots);
    fifo_test::run(queue, "-", next);
    EXPECT_LE(queue.capacity(), fifo::Queue<std::string>::kKeptSlots);

    // A burst that outgrew the kept slots releases its storage when it drains.
    fifo_test::run(queue, std::string(100, '+'), next);
    EXPECT_GT(queue.capacity(), fifo::Queue<std::string>::kKeptSlots);
    fifo_test::run(queue, std::string(100, '-'), next);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.capacity(), 0u);

    queue.push_back("x");
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

TEST(Fifo, MovingLeavesTheSourceEmptyAndUsable) {
    fifo::Queue<std::unique_ptr<int>> queue;
    queue.push_back(std::make_unique<int>(1));
    queue.push_back(std::make_unique<int>(2));
    EXPECT_EQ(*queue.pop_front(), 1);  // the head has moved on

    fifo::Queue<std::unique_ptr<int>> moved = std::move(queue);
    EXPECT_TRUE(queue.empty());  // NOLINT(bugprone-use-after-move): a moved-from queue is empty
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*moved.pop_front(), 2);

    queue.push_back(std::make_unique<int>(3));
    moved = std::move(queue);
    EXPECT_TRUE(queue.empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(*moved.front(), 3);
}

}  // namespace qvn
