// Inside the layer only: the bytes held in memory for peers that have not
// taken them yet (answers being written, WebSocket queues), counted as a
// whole against one budget, so that many slow peers together cannot take
// more memory than the service is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace framework::detail {

class PeerBudget {
public:
    using Clock = std::chrono::steady_clock;
    // One stretch of waiting of a holder: from when its bytes begin to wait
    // until none waits any more. A cut is for the stretch it was chosen in.
    using Wait = std::uint64_t;
    // Given each cut on its way to its holder's loop, with the budget's lock
    // held, to send on when it likes: a seam for tests. Empty: sent at once.
    using CutCarrier = std::function<void(std::function<void()> send)>;

    // One holder of bytes for its peer: a connection writing an answer, a
    // WebSocket with a queue. Listed while it may hold bytes.
    class Holder {
    public:
        // grace: how long it holds its oldest bytes before it may be cut.
        explicit Holder(Clock::duration grace = Clock::duration::zero()) : grace_(grace) {}
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        std::size_t held() const { return held_.load(std::memory_order_relaxed); }
        // Set by its owner on its own loop: when the oldest byte it holds
        // began to wait, or the clock's epoch once nothing waits, which ends
        // the stretch of waiting.
        void waiting_since(Clock::time_point since) {
            if (since != Clock::time_point()) {
                since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
                return;
            }
            since_.store(0, std::memory_order_relaxed);
            // After the time: whoever reads the new stretch reads no time of the old one.
            wait_.fetch_add(1, std::memory_order_release);
        }
        // On the owner's loop: whether the stretch a cut was chosen in goes on.
        bool still_waiting(Wait chosen) const { return wait_.load(std::memory_order_relaxed) == chosen; }

    protected:
        ~Holder() = default;
        // Called on any thread, with the budget's lock held, while the holder
        // is listed: it was chosen in the stretch of waiting given. The
        // function returned carries the cut to the holder's own loop, where
        // it ends the connection if that stretch goes on, so that what is
        // held is let go soon; an answer or a queue that is done by then is
        // left alone, and with it whatever the connection does next.
        virtual std::function<void()> cut(Wait chosen) = 0;

    private:
        friend class PeerBudget;
        const Clock::duration grace_;
        std::atomic<std::size_t> held_{0};
        std::atomic<Clock::rep> since_{0};
        std::atomic<Wait> wait_{1};
        Wait cut_for_ = 0;  // under the budget's lock: the stretch it was cut in, 0 when none
        Holder* previous_ = nullptr;
        Holder* next_ = nullptr;
    };

    // The bytes of one answer held for its holder's peer, from the take
    // until they are let go. The holder is listed just as long and leaves
    // the list with them on every way out, an exception included, so that
    // the budget never sees a holder that is gone.
    class Holding {
    public:
        Holding(PeerBudget& budget, Holder& holder) : budget_(budget), holder_(holder) {}
        ~Holding() { let_go(); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

        // On the holder's loop, once: its bytes begin to wait now. Lists the
        // holder and takes them, or neither: false when they do not fit. A
        // throw takes nothing, and the holder leaves the list as the
        // Holding goes.
        bool take(std::size_t bytes);
        // The bytes are the peer's, or dropped. They are given back while
        // the holder is listed, so that they never count without a holder
        // that may be cut; a cut chosen for them and not yet arrived comes
        // to nothing.
        void let_go();

    private:
        void unlist();

        PeerBudget& budget_;
        Holder& holder_;
        bool listed_ = false;
        std::size_t bytes_ = 0;
    };

    // limit: the bytes all holders together may hold; 0: no limit.
    explicit PeerBudget(std::size_t limit, CutCarrier carrier = {}) : limit_(limit), carrier_(std::move(carrier)) {}
    PeerBudget(const PeerBudget&) = delete;
    PeerBudget& operator=(const PeerBudget&) = delete;

    // A holder is listed while it may be cut; whatever it took it gives back
    // itself, listed or not.
    void enlist(Holder& holder);
    void leave(Holder& holder);

    // Takes bytes for holder, or nothing: they count only once they fit, so
    // that a take beside them is never refused for bytes that are not held.
    // Past the limit, the holders that have waited longest on their peers,
    // past their grace, are cut until the bytes fit; when they cannot fit
    // even so, or the taker is cut itself or already on its way to be,
    // nothing is taken and the answer is false. A take that throws (out of
    // memory, choosing or sending the cuts) takes nothing.
    bool take(Holder& holder, std::size_t bytes);
    // Gives back bytes the holder's peer took, or that it dropped.
    void give_back(Holder& holder, std::size_t bytes);

    std::size_t limit() const { return limit_; }
    std::size_t held() const { return total_.load(std::memory_order_relaxed); }

private:
    struct Candidate;
    using Cuts = std::vector<std::pair<Candidate*, std::function<void()>>>;

    bool take_making_room(Holder& taker, std::size_t bytes);
    void send_cuts(Cuts& cuts);

    const std::size_t limit_;
    const CutCarrier carrier_;
    std::atomic<std::size_t> total_{0};
    std::mutex mutex_;
    Holder* first_ = nullptr;  // the holders listed
};

}  // namespace framework::detail
