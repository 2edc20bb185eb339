#include "framework/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace framework::detail {

namespace {

// Less than this freed since the last trim is not worth a walk of the arenas.
constexpr std::size_t worth_a_trim = 1 << 20;
// Frees that come together share one trim; trims never follow closer.
constexpr auto gathering = std::chrono::milliseconds(250);

class Trimmer {
public:
    void freed(std::size_t bytes) {
        const std::size_t before = freed_.fetch_add(bytes, std::memory_order_relaxed);
        if (before < worth_a_trim && before + bytes >= worth_a_trim) wake();
    }

private:
    void wake() {
        std::lock_guard lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (...) {
                freed_.store(0, std::memory_order_relaxed);  // tried again once another megabyte is freed
                return;
            }
            started_ = true;
        }
        wake_.notify_one();
    }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return freed_.load(std::memory_order_relaxed) >= worth_a_trim; });
            // The rest of a burst is freed meanwhile, and trimmed with it.
            lock.unlock();
            std::this_thread::sleep_for(gathering);
            freed_.store(0, std::memory_order_relaxed);
            malloc_trim(0);
            lock.lock();
        }
    }

    std::atomic<std::size_t> freed_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool started_ = false;
};

}  // namespace

// Never destroyed: buffers are freed until the very end of the process.
void freed_memory(std::size_t bytes) noexcept {
    static Trimmer* const trimmer = new (std::nothrow) Trimmer;
    if (trimmer != nullptr) trimmer->freed(bytes);
}

}  // namespace framework::detail
