// The staged service run as a child process from a fresh tree of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace support {

namespace fs = std::filesystem;

namespace {

int exit_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path make_tree() {
    std::string pattern = (fs::temp_directory_path() / "tallybrook-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

void stage(const fs::path& root) {
    const fs::path staged(STAGE_DIR);
    const fs::path program = staged / "bin" / "TallybrookService";
    if (!fs::exists(program)) throw std::runtime_error("the service is not built: " + program.string());
    fs::create_directories(root / "bin");
    // The program itself, not a link to it: it runs in the folder it really
    // is in, which must be this tree's bin/. A hard link costs nothing.
    std::error_code linked;
    fs::create_hard_link(program, root / "bin" / "TallybrookService", linked);
    if (linked) fs::copy_file(program, root / "bin" / "TallybrookService");
    fs::copy(staged / "share", root / "share", fs::copy_options::recursive);
    fs::create_directories(root / "var");
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* root, const char* program, const char* out, const char* err,
                             unsigned long open_files) {
    // The service must not outlive a test that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (open_files != 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = open_files;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    if (::chdir(root) != 0) ::_exit(126);
    int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Sockets the test process holds (its own servers) stay with it.
    if (::close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    char* const argv[] = {const_cast<char*>(program), nullptr};
    ::execv(program, argv);
    ::_exit(127);
}

}  // namespace

Service::Service() : Service(Options{}) {}

Service::Service(Options options) : root_(make_tree()) {
    try {
        stage(root_);
        if (options.prepare) options.prepare(root_);
        // A previous test's service may still be shutting down; anything that
        // holds the port longer would answer in this service's place.
        if (!eventually([] { return !port_open(service_port); }, std::chrono::seconds(5))) {
            throw std::runtime_error("port 5555 is taken by another process");
        }

        const std::string root = root_.string();
        const std::string program = (root_ / "bin" / "TallybrookService").string();
        const std::string out = (root_ / "stdout.txt").string();
        const std::string err = (root_ / "stderr.txt").string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) exec_child(root.c_str(), program.c_str(), out.c_str(), err.c_str(), options.open_files);

        if (options.wait_for_port) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (true) {
                if (!running()) {
                    int status = stop();
                    throw std::runtime_error("the service ended with status " + std::to_string(status) +
                                             " before listening; standard error:\n" + standard_error());
                }
                if (port_open(service_port)) break;
                if (std::chrono::steady_clock::now() >= deadline)
                    throw std::runtime_error("the service did not listen on port 5555 within 10 s; standard error:\n" +
                                             standard_error());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    } catch (...) {
        stop();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        throw;
    }
}

Service::~Service() {
    // A service still running at the end of its test must stop cleanly; one
    // that crashes on the way out, or reports undefined behaviour at any
    // time, fails the test that ran it.
    const bool was_running = pid_ > 0;
    const int status = stop();
    if (was_running && status != 0) {
        ADD_FAILURE() << "the service ended with status " << status << " when stopped; standard error:\n"
                      << standard_error();
    }
    if (standard_error().find("runtime error:") != std::string::npos) {
        ADD_FAILURE() << "the service reported undefined behaviour:\n" << standard_error();
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

int Service::stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    if (wait(std::chrono::seconds(10)) < 0) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = exit_status(raw);
        pid_ = -1;
    }
    return status_;
}

int Service::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = exit_status(raw);
            pid_ = -1;
            return status_;
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Service::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

bool Service::running() const {
    if (pid_ <= 0) return false;
    // Looks without reaping, so that wait() and stop() still see the status.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

std::string Service::standard_output() const { return read_file(root_ / "stdout.txt"); }

std::string Service::standard_error() const { return read_file(root_ / "stderr.txt"); }

}  // namespace support
