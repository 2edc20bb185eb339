// The layer's database client from a test's own thread: coroutines run to
// their end, and a fixture with a client on a SQLite file of its own.
#pragma once

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "framework/db.h"
#include "framework/task.h"

namespace support {

// Runs a coroutine to its end and rethrows what escaped it. The coroutine
// goes on on a worker, whose frame may outlive the wait here: the promise and
// the escaped exception therefore belong to this thread, and the worker hands
// the exception over only once its handler has let go of it, so that this
// thread is the one that frees it after reading it.
inline void run_to_end(std::function<framework::Task<void>()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::exception_ptr escaped;
    framework::spawn([](std::function<framework::Task<void>()> work, std::promise<void>* done,
                        std::exception_ptr* escaped) -> framework::Task<void> {
        std::exception_ptr failure;
        try {
            co_await work();
        } catch (...) {
            failure = std::current_exception();
        }
        *escaped = std::move(failure);
        done->set_value();
    }(std::move(work), &done, &escaped));
    finished.get();
    if (escaped) std::rethrow_exception(escaped);
}

// One statement's result, or its failure thrown here.
inline framework::db::Result execute(const std::shared_ptr<framework::db::Client>& client, const std::string& sql) {
    framework::db::Result result;
    run_to_end([&]() -> framework::Task<void> { result = co_await client->execute(sql); });
    return result;
}

// A client with one connection on a SQLite file in a folder of its own,
// removed with everything in it after the test.
class ScratchDatabase : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "scratch_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        client = framework::db::Client::open({"test", (folder / "test.db").string(), 1});
    }
    void TearDown() override {
        client.reset();
        std::filesystem::remove_all(folder);
    }

    framework::db::Result execute(const std::string& sql) { return support::execute(client, sql); }

    std::filesystem::path folder;
    std::shared_ptr<framework::db::Client> client;
};

}  // namespace support
