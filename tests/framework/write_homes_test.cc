// Writes that share a commit go on on the loop of the thread that submitted
// them, all of one loop's in one job, the writer waking one loop only; when
// that loop no longer runs, on the writer, as writes of no loop do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/db.h"
#include "framework/task.h"
#include "support/scratch_database.h"

namespace {

namespace db = framework::db;
using framework::Task;

// A loop of the test's own: one thread running the jobs queued to it.
class Loop final : public db::Home {
public:
    Loop() : thread_([this] { run(); }) {}
    ~Loop() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    bool queue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            if (!open_) return false;
            jobs_.push_back(std::move(job));
            ++queued_;
            woken_by_.push_back(std::this_thread::get_id());
        }
        wake_.notify_one();
        return true;
    }
    // Takes no more jobs, as a loop whose thread has left it.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Runs work on the loop's thread and returns once it has run.
    void run_here(std::function<void()> work) {
        std::promise<void> ran;
        auto done = ran.get_future();
        jobs_push([&] {
            work();
            ran.set_value();
        });
        done.get();
    }
    std::thread::id id() const { return thread_.get_id(); }
    int queued() {
        std::lock_guard lock(mutex_);
        return queued_;
    }
    std::vector<std::thread::id> woken_by() {
        std::lock_guard lock(mutex_);
        return woken_by_;
    }

private:
    void jobs_push(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool open_ = true;
    bool ending_ = false;
    int queued_ = 0;  // by the database
    std::vector<std::thread::id> woken_by_;
    std::thread thread_;
};

class WriteHomes : public support::ScratchDatabase {
protected:
    void SetUp() override {
        support::ScratchDatabase::SetUp();
        execute("CREATE TABLE t (n INTEGER)");
        for (auto& loop : loops) {
            loop = std::make_shared<Loop>();
            loop->run_here([home = loop] { db::set_home(home); });
        }
    }
    void TearDown() override {
        for (auto& loop : loops) {
            loop->run_here([] { db::set_home(nullptr); });
            loop.reset();
        }
        support::ScratchDatabase::TearDown();
    }

    // Submits writes from each loop's thread while an open transaction holds
    // the writer, so that they queue and then share one commit; returns the
    // thread each went on on, by loop.
    std::vector<std::vector<std::thread::id>> writes_sharing_a_commit(bool close_the_first_loop) {
        std::shared_ptr<db::Transaction> holding;
        support::run_to_end([&]() -> Task<void> { holding = co_await client->begin(); });
        std::vector<std::vector<std::thread::id>> went_on(loops.size(), std::vector<std::thread::id>(writes));
        std::promise<void> all_done;
        auto done = all_done.get_future();
        auto left = std::make_shared<std::atomic<int>>(writes * static_cast<int>(loops.size()));
        for (std::size_t l = 0; l < loops.size(); ++l) {
            loops[l]->run_here([&, l] {
                for (int i = 0; i < writes; ++i) {
                    framework::spawn([](std::shared_ptr<db::Client> client, int n, std::thread::id* thread,
                                        std::shared_ptr<std::atomic<int>> left,
                                        std::promise<void>* all_done) -> Task<> {
                        co_await client->execute("INSERT INTO t (n) VALUES (?)", n);
                        *thread = std::this_thread::get_id();
                        if (--*left == 0) all_done->set_value();
                    }(client, static_cast<int>(l) * writes + i, &went_on[l][i], left, &all_done));
                }
            });
        }
        if (close_the_first_loop) loops.front()->close();
        support::run_to_end([&]() -> Task<void> { co_await holding->commit(); });
        done.get();
        return went_on;
    }

    // The wakes of loops by a thread that is none of them: the writer's.
    int wakes_by_the_writer() {
        int wakes = 0;
        for (auto& loop : loops) {
            for (const auto& thread : loop->woken_by()) {
                if (std::none_of(loops.begin(), loops.end(), [&](const auto& other) { return other->id() == thread; }))
                    ++wakes;
            }
        }
        return wakes;
    }

    static constexpr int writes = 15;  // for each of the loops: together fewer than a commit takes
    std::vector<std::shared_ptr<Loop>> loops = std::vector<std::shared_ptr<Loop>>(4);
};

TEST_F(WriteHomes, GoOnOnTheirLoopEachInOneJobAndTheWriterWakesOneLoop) {
    const auto went_on = writes_sharing_a_commit(false);
    for (std::size_t l = 0; l < loops.size(); ++l) {
        for (const auto& thread : went_on[l]) EXPECT_EQ(thread, loops[l]->id()) << "loop " << l;
        EXPECT_EQ(loops[l]->queued(), 1) << "loop " << l;
    }
    EXPECT_EQ(wakes_by_the_writer(), 1);
    EXPECT_EQ(execute("SELECT count(*) FROM t")[0][0].as<int>(), writes * static_cast<int>(loops.size()));
}

TEST_F(WriteHomes, GoOnElsewhereWhenTheirLoopNoLongerRuns) {
    const auto went_on = writes_sharing_a_commit(true);
    for (const auto& thread : went_on.front()) EXPECT_NE(thread, loops.front()->id());
    EXPECT_EQ(loops.front()->queued(), 0);
    for (std::size_t l = 1; l < loops.size(); ++l) {
        for (const auto& thread : went_on[l]) EXPECT_EQ(thread, loops[l]->id()) << "loop " << l;
    }
    EXPECT_EQ(execute("SELECT count(*) FROM t")[0][0].as<int>(), writes * static_cast<int>(loops.size()));
}

}  // namespace
