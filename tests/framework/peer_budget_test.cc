// The budget of all peers: who is cut for room, and when a taker is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/peer_budget.h"

namespace {

using framework::detail::PeerBudget;
using Clock = PeerBudget::Clock;

class Holder final : public PeerBudget::Holder {
public:
    explicit Holder(bool grace = true)
        : PeerBudget::Holder(grace ? std::chrono::seconds(1) : Clock::duration::zero()) {}
    bool was_cut = false;

private:
    void cut() override { was_cut = true; }
};

struct Listed {
    std::size_t held;
    double seconds_waiting;  // under a second: within the grace
    bool grace = true;       // false: a holder that may be cut however young
};

// Holders listed on a budget of 100 bytes, each holding its bytes since the
// time given, most with a grace of a second.
struct Budget {
    explicit Budget(const std::vector<Listed>& listed) {
        for (const auto& entry : listed) {
            holders.push_back(std::make_unique<Holder>(entry.grace));
            enlist(*holders.back(), entry.seconds_waiting);
            EXPECT_TRUE(budget.take(*holders.back(), entry.held));
        }
    }
    ~Budget() {
        for (auto& holder : holders) budget.leave(*holder);
    }
    void enlist(Holder& holder, double seconds_waiting) {
        holder.waiting_since(Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds_waiting)));
        budget.enlist(holder);
    }
    std::vector<int> cut() const {
        std::vector<int> cut;
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (holders[i]->was_cut) cut.push_back(static_cast<int>(i));
        }
        return cut;
    }

    PeerBudget budget{100};
    std::vector<std::unique_ptr<Holder>> holders;
};

TEST(PeerBudget, PastTheLimitTheOldestPastTheGraceAreCutOrTheTakerIsRefused) {
    const struct {
        const char* what;
        std::vector<Listed> listed;
        int taker;  // one of the listed, or -1: a new one, just begun
        std::size_t bytes;
        bool taken;
        std::vector<int> cut;
    } cases[] = {
        {"room left", {{40, 5}}, -1, 50, true, {}},
        {"the oldest goes", {{40, 3}, {40, 5}}, -1, 50, true, {1}},
        {"as many as it takes, oldest first", {{30, 5}, {30, 3}, {30, 4}}, -1, 70, true, {0, 2}},
        {"none past the grace: refused", {{60, 0.5}}, -1, 50, false, {}},
        {"not enough past the grace: nobody is cut", {{20, 5}, {70, 0}}, -1, 50, false, {}},
        {"the taker itself waited longest: refused", {{60, 5}, {30, 3}}, 0, 20, false, {}},
        {"older than the taker go with it", {{30, 5}, {30, 4}, {30, 3}}, 1, 50, false, {0}},
        {"one without a grace goes however young", {{40, 0.5, false}, {40, 0.6}}, -1, 50, true, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Budget budget(c.listed);
        Holder added;
        Holder& taker = c.taker < 0 ? added : *budget.holders[c.taker];
        if (c.taker < 0) budget.enlist(added, 0);
        const std::size_t before = budget.budget.held();
        EXPECT_EQ(budget.budget.take(taker, c.bytes), c.taken);
        EXPECT_EQ(budget.cut(), c.cut);
        EXPECT_EQ(budget.budget.held(), before + (c.taken ? c.bytes : 0));
        if (c.taker < 0) {
            if (c.taken) budget.budget.give_back(added, c.bytes);
            budget.budget.leave(added);
        }
    }
}

// A holder already cut lets go of its bytes soon: they count as room, and
// nobody else is cut for them.
TEST(PeerBudget, WhatIsBeingCutCountsAsRoom) {
    Budget budget({{40, 5}, {40, 3}});
    Holder first;
    budget.enlist(first, 0);
    ASSERT_TRUE(budget.budget.take(first, 50));
    EXPECT_EQ(budget.cut(), std::vector<int>{0});
    Holder second;
    budget.enlist(second, 0);
    EXPECT_TRUE(budget.budget.take(second, 10));
    EXPECT_EQ(budget.cut(), std::vector<int>{0});
    for (Holder* holder : {&first, &second}) {
        budget.budget.give_back(*holder, holder == &first ? 50 : 10);
        budget.budget.leave(*holder);
    }
}

}  // namespace
