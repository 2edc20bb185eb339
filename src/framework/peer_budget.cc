#include "framework/peer_budget.h"

#include <algorithm>
#include <vector>

#include "framework/memory_return.h"

namespace framework::detail {

void PeerBudget::enlist(Holder& holder) {
    std::lock_guard lock(mutex_);
    holder.cut_ = false;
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
    holder.held_.fetch_add(bytes, std::memory_order_relaxed);
    const std::size_t total = total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (limit_ == 0 || total <= limit_ || make_room(holder)) return true;
    holder.held_.fetch_sub(bytes, std::memory_order_relaxed);
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void PeerBudget::give_back(Holder& holder, std::size_t bytes) {
    holder.held_.fetch_sub(bytes, std::memory_order_relaxed);
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    freed_memory(bytes);
}

// Oldest first: the holders whose peers have kept bytes waiting longest go,
// as long as that makes room. The taker itself may be among them: then it is
// refused, and those older than it are cut.
bool PeerBudget::make_room(Holder& taker) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    std::size_t going = 0;  // held by holders already cut, soon let go
    std::vector<Holder*> eligible;
    for (Holder* holder = first_; holder != nullptr; holder = holder->next_) {
        if (holder->cut_) {
            going += holder->held();
            continue;
        }
        const Clock::rep since = holder->since_.load(std::memory_order_relaxed);
        if (since != 0 && since <= (now - holder->grace_).time_since_epoch().count() && holder->held() > 0)
            eligible.push_back(holder);
    }
    const std::size_t total = total_.load(std::memory_order_relaxed);
    std::size_t over = total > limit_ + going ? total - limit_ - going : 0;
    if (over == 0) return true;

    std::sort(eligible.begin(), eligible.end(), [](const Holder* a, const Holder* b) {
        return a->since_.load(std::memory_order_relaxed) < b->since_.load(std::memory_order_relaxed);
    });
    std::size_t enough = 0;  // how many of the oldest make room
    std::size_t freed = 0;
    while (enough < eligible.size() && freed < over) freed += eligible[enough++]->held();
    if (freed < over) return false;  // cutting would not make room: nobody is cut
    bool refused = false;
    for (std::size_t i = 0; i < enough; ++i) {
        if (eligible[i] == &taker) {
            refused = true;
            continue;
        }
        eligible[i]->cut_ = true;
        eligible[i]->cut();
    }
    return !refused;
}

}  // namespace framework::detail
