// The sample batch program, as built from an install by
// build_from_install.sh, run against the staged service as its user runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sample as a child process, its standard output and error in one file.
class FirstBatch {
public:
    explicit FirstBatch(unsigned short port) : output_(fs::temp_directory_path() / ("first_batch-" + std::to_string(port))) {
        const std::string program = FIRST_BATCH;
        const std::string argument = std::to_string(port);
        const std::string output = output_.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) ::_exit(126);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            ::_exit(127);
        }
    }
    ~FirstBatch() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove(output_, ignored);
    }

    std::string output() const {
        std::ifstream in(output_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // SIGTERM, then the exit status; -1 when it has not ended within 5 s.
    int stop() {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int raw = 0;
        while (::waitpid(pid_, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

using FirstBatchRun = support::InitializedService;

// Triggered once, the sample records its run at the service, tells the topic
// "batches", and frees its batch; a trigger meanwhile is answered 102.
TEST_F(FirstBatchRun, RecordsItsRunAndTellsTheTopic) {
    const unsigned short port = support::free_port();
    FirstBatch sample(port);
    ASSERT_TRUE(support::eventually([&] { return support::port_open(port); }, 10s)) << sample.output();

    // Once a text from this client reaches the sample, both ends are on the topic.
    support::WebSocketClient watcher(support::service_port, "/websockets?websockets=batches");
    const std::string probe = R"({"probe":"first_batch"})";
    ASSERT_TRUE(support::eventually(
        [&] {
            watcher.send_text(probe);
            return support::eventually(
                [&] { return sample.output().find("batches: " + probe) != std::string::npos; }, 300ms);
        },
        10s))
        << sample.output();

    Json::Value trigger;
    trigger["user"] = "alice";
    trigger["note"] = "first run";
    EXPECT_EQ(support::http_json(port, "POST", "/hello", trigger).status, 200);
    const auto asked = std::chrono::steady_clock::now();
    Json::Value other;
    other["user"] = "bob";
    const auto busy = support::http_json(port, "POST", "/hello", other);
    EXPECT_EQ(busy.status, 102);
    EXPECT_EQ(busy.body, "");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the busy answer kept its client waiting";

    Json::Value told;
    for (auto text = watcher.receive(10s); text; text = watcher.receive(10s)) {
        told = support::parse_json(*text);
        if (told.isMember("batch")) break;
    }
    ASSERT_TRUE(told.isMember("batch")) << sample.output();
    EXPECT_EQ(told["batch"], "/hello");
    EXPECT_EQ(told["user"], "alice");
    EXPECT_EQ(told["state"], "done");

    const Json::Value tracks = support::listing("/batches/tracks/json");
    ASSERT_EQ(tracks.size(), 1u) << tracks.toStyledString();
    EXPECT_EQ(tracks[0]["id"], told["track_id"]);
    EXPECT_EQ(tracks[0]["user"], "alice");
    EXPECT_EQ(tracks[0]["path"], "/hello");
    EXPECT_EQ(tracks[0]["port"], port);
    EXPECT_EQ(support::parse_json(tracks[0]["args"].asString()), trigger);

    const Json::Value logs = support::listing("/batches/logs/json");
    ASSERT_EQ(logs.size(), 1u) << logs.toStyledString();
    EXPECT_EQ(logs[0]["track_id"], told["track_id"]);
    EXPECT_EQ(logs[0]["path"], "/hello");
    EXPECT_EQ(logs[0]["port"], port);
    EXPECT_EQ(logs[0]["status"], 1);
    EXPECT_EQ(logs[0]["message"], "hello, alice");

    // The run freed its batch: the next trigger is taken.
    EXPECT_TRUE(support::eventually([&] { return support::http_json(port, "POST", "/hello", other).status == 200; }));
    EXPECT_EQ(sample.stop(), 0) << sample.output();
}

}  // namespace
