// The budget of all peers: who is cut for room, and when a taker is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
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
    std::vector<PeerBudget::Wait> chosen;  // the stretches of waiting it was cut in
    bool cut_cannot_be_made = false;       // out of memory while its cut is made

private:
    std::function<void()> cut(PeerBudget::Wait wait) override {
        if (cut_cannot_be_made) throw std::bad_alloc();
        return [this, wait] {
            was_cut = true;
            chosen.push_back(wait);
        };
    }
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

    int cuts_sent_before_failing = -1;  // then out of memory while a cut is sent; -1: never
    PeerBudget budget{100, [this](std::function<void()> send) {
                          if (cuts_sent_before_failing == 0) throw std::bad_alloc();
                          if (cuts_sent_before_failing > 0) --cuts_sent_before_failing;
                          send();
                      }};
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
        {"younger than the taker stay", {{5, 6}, {10, 5}, {80, 4}}, 1, 50, false, {0}},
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

// Making or sending a cut may run out of memory. The throw reaches the
// taker's owner; nothing is counted for the take, the taker is no longer
// listed, and a holder whose cut never left is not counted as going.
TEST(PeerBudget, ATakeThatThrowsLeavesNothingCountedOrListed) {
    const struct {
        const char* what;
        bool making_fails;  // else sending the second cut fails
        std::vector<int> cut;
    } cases[] = {
        {"making the second cut", true, {}},
        {"sending the second cut", false, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Budget budget({{40, 5}, {40, 4}});
        budget.holders[1]->cut_cannot_be_made = c.making_fails;
        if (!c.making_fails) budget.cuts_sent_before_failing = 1;
        Holder taker;
        {
            PeerBudget::Holding holding(budget.budget, taker);
            EXPECT_THROW(holding.take(70), std::bad_alloc);
        }
        EXPECT_EQ(budget.budget.held(), 80u);
        EXPECT_EQ(budget.cut(), c.cut);

        // Were it still listed, the taker would now be the oldest; were the
        // second holder counted as going, there would be room without it.
        budget.holders[1]->cut_cannot_be_made = false;
        budget.cuts_sent_before_failing = -1;
        taker.waiting_since(Clock::now() - std::chrono::seconds(10));
        ASSERT_TRUE(budget.budget.take(taker, 10));
        Holder next;
        budget.enlist(next, 0);
        EXPECT_TRUE(budget.budget.take(next, 60));
        EXPECT_FALSE(taker.was_cut);
        EXPECT_EQ(budget.cut(), (std::vector<int>{0, 1}));
        budget.budget.give_back(taker, 10);
        budget.budget.give_back(next, 60);
        budget.budget.leave(next);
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

// A holder is sent more while its cut is on its way: that take is refused,
// as one whose taker waited longest is, and nobody is cut for bytes that the
// holder's own cut is about to drop. Once the stretch it was cut in is over,
// the cut came to nothing, and it takes as any holder does.
TEST(PeerBudget, ATakerWhoseCutIsOnItsWayCutsNobody) {
    Budget budget({{40, 5}, {40, 3}});
    Holder newcomer;
    budget.enlist(newcomer, 0);
    ASSERT_TRUE(budget.budget.take(newcomer, 50));
    ASSERT_EQ(budget.cut(), std::vector<int>{0});
    Holder& oldest = *budget.holders[0];

    EXPECT_FALSE(budget.budget.take(oldest, 30));
    EXPECT_EQ(budget.cut(), std::vector<int>{0});
    EXPECT_EQ(budget.budget.held(), 130u);

    oldest.waiting_since({});
    oldest.waiting_since(Clock::now());
    EXPECT_TRUE(budget.budget.take(oldest, 10));
    EXPECT_EQ(budget.cut(), (std::vector<int>{0, 1}));
    EXPECT_EQ(budget.budget.held(), 140u);
    budget.budget.give_back(newcomer, 50);
    budget.budget.leave(newcomer);
}

// A cut stands while the stretch of waiting it was chosen in goes on, however
// many of the holder's texts are written meanwhile: its bytes count as going,
// and nobody else is cut for them. Once nothing waits, the cut comes to
// nothing: what the holder holds next counts as held, and it may be cut for
// that in turn.
TEST(PeerBudget, ACutStandsForTheStretchOfWaitingItWasChosenInOnly) {
    Budget budget({{40, 5}, {40, 3}});
    Holder first;
    budget.enlist(first, 0);
    ASSERT_TRUE(budget.budget.take(first, 50));
    Holder& oldest = *budget.holders[0];
    ASSERT_EQ(oldest.chosen.size(), 1u);

    // Its oldest text went out; the next has waited 4 s.
    oldest.waiting_since(Clock::now() - std::chrono::seconds(4));
    EXPECT_TRUE(oldest.still_waiting(oldest.chosen[0]));
    Holder second;
    budget.enlist(second, 0);
    EXPECT_TRUE(budget.budget.take(second, 10));
    EXPECT_EQ(oldest.chosen.size(), 1u);
    EXPECT_EQ(budget.cut(), std::vector<int>{0});

    // Everything that waited went out; then 40 bytes waited 4 s again.
    oldest.waiting_since({});
    oldest.waiting_since(Clock::now() - std::chrono::seconds(4));
    EXPECT_FALSE(oldest.still_waiting(oldest.chosen[0]));
    Holder third;
    budget.enlist(third, 0);
    EXPECT_TRUE(budget.budget.take(third, 10));
    ASSERT_EQ(oldest.chosen.size(), 2u);
    EXPECT_TRUE(oldest.still_waiting(oldest.chosen[1]));
    EXPECT_EQ(budget.cut(), (std::vector<int>{0, 1}));
    for (Holder* holder : {&first, &second, &third}) {
        budget.budget.give_back(*holder, holder == &first ? 50 : 10);
        budget.budget.leave(*holder);
    }
}

// Holders' owners move their waiting times while a taker chooses whom to cut:
// the choice is made on the times as read once, and nothing outside the
// holders is touched.
TEST(PeerBudget, WaitingTimesThatMoveWhileTheOldestAreChosen) {
    PeerBudget budget{100};
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < 64; ++i) {
        holders.push_back(std::make_unique<Holder>());
        budget.enlist(*holders.back());
        ASSERT_TRUE(budget.take(*holders.back(), 1));
    }
    std::atomic<bool> done{false};
    std::thread flipping([&] {
        for (bool waits = true; !done; waits = !waits) {
            const auto since = waits ? Clock::now() - std::chrono::seconds(10) : Clock::time_point();
            for (auto& holder : holders) holder->waiting_since(since);
        }
    });
    // More than the limit, more than all of them hold: refused, nobody cut.
    for (int i = 0; i < 100000; ++i) ASSERT_FALSE(budget.take(*holders.front(), 200));
    done = true;
    flipping.join();
    for (auto& holder : holders) EXPECT_FALSE(holder->was_cut);
    EXPECT_EQ(budget.held(), 64u);
    for (auto& holder : holders) {
        budget.give_back(*holder, 1);
        budget.leave(*holder);
    }
}

// A take that fits is taken, whatever a take beside it that does not fit
// does meanwhile.
TEST(PeerBudget, ATakeThatFitsIsNeverRefusedBesideOneThatDoesNot) {
    PeerBudget budget{1000};
    Holder resident;  // within its grace: nobody can be cut
    budget.enlist(resident);
    resident.waiting_since(Clock::now());
    ASSERT_TRUE(budget.take(resident, 500));
    Holder large;
    Holder small;
    budget.enlist(large);
    budget.enlist(small);
    std::atomic<bool> done{false};
    std::thread asking([&] {
        while (!done) EXPECT_FALSE(budget.take(large, 100000));
    });
    int refused = 0;
    for (int i = 0; i < 1000000; ++i) {
        if (!budget.take(small, 10)) {
            ++refused;
            continue;
        }
        budget.give_back(small, 10);
    }
    done = true;
    asking.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(budget.held(), 500u);
    budget.give_back(resident, 500);
    for (Holder* holder : {&resident, &large, &small}) budget.leave(*holder);
}

}  // namespace
