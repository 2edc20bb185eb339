#include "framework/peer_budget.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "framework/memory_return.h"

namespace framework::detail {

void PeerBudget::enlist(Holder& holder) {
    std::lock_guard lock(mutex_);
    holder.cut_for_ = 0;
    holder.previous_ = nullptr;
    holder.next_ = first_;
    if (first_ != nullptr) first_->previous_ = &holder;
    first_ = &holder;
}

void PeerBudget::leave(Holder& holder) {
    std::lock_guard lock(mutex_);
    if (holder.previous_ != nullptr) {
        holder.previous_->next_ = holder.next_;
    } else if (first_ == &holder) {
        first_ = holder.next_;
    }
    if (holder.next_ != nullptr) holder.next_->previous_ = holder.previous_;
    holder.previous_ = holder.next_ = nullptr;
}

bool PeerBudget::take(Holder& holder, std::size_t bytes) {
    // Where the bytes fit, deciding and counting are one step.
    std::size_t total = total_.load(std::memory_order_relaxed);
    while (limit_ == 0 || (bytes <= limit_ && total <= limit_ - bytes)) {
        if (total_.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed)) {
            holder.held_.fetch_add(bytes, std::memory_order_relaxed);
            return true;
        }
    }
    return take_making_room(holder, bytes);
}

void PeerBudget::give_back(Holder& holder, std::size_t bytes) {
    holder.held_.fetch_sub(bytes, std::memory_order_relaxed);
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    freed_memory(bytes);
}

// What a holder holds, since when and in which stretch, read once: their
// owners change all three on their own loops meanwhile, and the order must
// not move under the sort.
struct PeerBudget::Candidate {
    Clock::rep since;
    Wait wait;
    std::size_t held;
    Holder* holder;
};

// Oldest first: the holders whose peers have kept bytes waiting longest go,
// as long as that makes room. The taker itself may be among them: then it is
// refused, and only those older than it are cut. A taker whose own cut is on
// its way is refused and cuts nobody: that cut drops what it holds anyway.
bool PeerBudget::take_making_room(Holder& taker, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    const Clock::rep past_grace_now = Clock::now().time_since_epoch().count();
    std::vector<Candidate> eligible;
    std::size_t going = 0;  // held by holders already cut, soon let go
    for (Holder* holder = first_; holder != nullptr; holder = holder->next_) {
        // The stretch before the time: a time read after it is of that
        // stretch or a later one, in which a cut comes to nothing.
        const Wait wait = holder->wait_.load(std::memory_order_acquire);
        const Clock::rep since = holder->since_.load(std::memory_order_relaxed);
        const std::size_t held = holder->held();
        if (holder->cut_for_ == wait) {
            if (holder == &taker) return false;
            going += held;
            continue;
        }
        holder->cut_for_ = 0;  // the stretch it was cut in is over: the cut came to nothing
        if (since != 0 && since <= past_grace_now - holder->grace_.count() && held > 0)
            eligible.push_back({since, wait, held, holder});
    }
    std::sort(eligible.begin(), eligible.end(),
              [](const Candidate& a, const Candidate& b) { return a.since < b.since; });

    for (std::size_t total = total_.load(std::memory_order_relaxed);;) {
        const std::size_t room = limit_ + going;
        const std::size_t over = total + bytes > room ? total + bytes - room : 0;
        std::size_t enough = 0;  // how many of the oldest make room
        std::size_t freed = 0;
        while (freed < over && enough < eligible.size()) freed += eligible[enough++].held;
        if (freed < over) return false;  // cutting would not make room: nobody is cut
        // Made before anything is counted, for making them may throw. The
        // walk stops at the taker: nobody younger is cut for a refused take.
        Cuts cuts;
        bool refused = false;
        for (std::size_t i = 0; i < enough && !refused; ++i) {
            if (eligible[i].holder == &taker) {
                refused = true;
            } else {
                cuts.emplace_back(&eligible[i], eligible[i].holder->cut(eligible[i].wait));
            }
        }
        // Others took or gave back bytes meanwhile: decided again on what is held now.
        if (!refused && !total_.compare_exchange_strong(total, total + bytes, std::memory_order_relaxed)) continue;
        try {
            send_cuts(cuts);
        } catch (...) {
            if (!refused) total_.fetch_sub(bytes, std::memory_order_relaxed);  // nothing stays counted
            throw;
        }
        if (!refused) taker.held_.fetch_add(bytes, std::memory_order_relaxed);
        return !refused;
    }
}

// A holder's bytes count as going once its cut is on its way, and only then:
// sending may throw, and a cut that never left frees nothing.
void PeerBudget::send_cuts(Cuts& cuts) {
    for (auto& [chosen, send] : cuts) {
        if (carrier_) {
            carrier_(std::move(send));
        } else {
            send();
        }
        chosen->holder->cut_for_ = chosen->wait;
    }
}

bool PeerBudget::Holding::take(std::size_t bytes) {
    holder_.waiting_since(Clock::now());
    budget_.enlist(holder_);
    listed_ = true;  // from here on unlisted on every way out: a throw leaves through the destructor
    if (!budget_.take(holder_, bytes)) {
        unlist();
        return false;
    }
    bytes_ = bytes;
    return true;
}

void PeerBudget::Holding::let_go() {
    if (!listed_) return;
    budget_.give_back(holder_, std::exchange(bytes_, 0));
    unlist();
}

void PeerBudget::Holding::unlist() {
    holder_.waiting_since({});
    budget_.leave(holder_);
    listed_ = false;
}

}  // namespace framework::detail
