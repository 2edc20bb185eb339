// The test program's one application, on a loopback port the system picks,
// run on a thread of its own until the end of the program.
#pragma once

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/support.h"

namespace test_app {

struct Running {
    unsigned short port = 0;
    std::filesystem::path log_folder;
    std::thread thread;
};

// Runs the application with config, logging into app.log_folder, and
// returns once it listens on 127.0.0.1.
inline void run(Running& app, framework::Config config) {
    auto& instance = framework::App::instance();
    config.log_path = app.log_folder.string();
    instance.apply(config).add_listener("127.0.0.1", 0);
    app.thread = std::thread([] { framework::App::instance().run(); });
    ASSERT_TRUE(support::eventually([&] { return !instance.listening_ports().empty(); }));
    app.port = instance.listening_ports().front();
}

// Quits the application when the test program ends, if app ran it here.
class Stop : public ::testing::Environment {
public:
    explicit Stop(Running*& app) : app_(app) {}
    void TearDown() override {
        if (!app_ || !app_->thread.joinable()) return;
        framework::App::instance().quit();
        app_->thread.join();
        std::filesystem::remove_all(app_->log_folder);
    }

private:
    Running*& app_;
};

}  // namespace test_app
