/*
 * Finds and measures the service's process through /proc, reads a log file in increments, and
 * drives a sqlite3 shell child over two pipes to hold a database lock. LockHolder's constructor
 * forks the shell with standard input from one pipe and both output streams into the other. lock()
 * writes statements and gathers output into output_ until its marker shows, and release() commits,
 * quits and reaps the child; the destructor kills and reaps a child release() has not reaped.
 */
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

namespace fs = std::filesystem;

// Scans the numeric /proc entries, keeps children of this process and returns the first whose
// working-directory link equals the canonical bin folder.
pid_t process_of(const Service& service) {
    const fs::path folder = fs::canonical(service.root() / "bin");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The parent's pid is the fourth field of stat, after the name in
        // parentheses, which may itself hold blanks.
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // rfind, not find: a name such as "a) b" holds a parenthesis of its own, and only the last
        // one closes it; after it come the state letter, then the parent pid.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t parent = -1;
        fields >> state >> parent;
        if (parent != ::getpid()) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "cwd", error) == folder) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmRSS is given in kB, e.g. "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152; stoul skips
        // the blanks and stops at the unit.
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

std::string GrowingFile::added() {
    std::ifstream file(path_, std::ios::binary);
    if (!file) return {};
    // Starts where the previous call stopped and advances offset_ by what was read; a missing file
    // returns empty without moving offset_.
    file.seekg(static_cast<std::streamoff>(offset_));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    offset_ += text.size();
    return text;
}

LockHolder::LockHolder(const fs::path& database) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    const std::string file = database.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // In the child, the pipe ends dup2'd onto the standard streams stay open across exec while the
    // O_CLOEXEC originals close.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        // With -bail the shell stops at the first failing statement; 127 is the exit status when
        // exec fails.
        const char* argv[] = {"sqlite3", "-batch", "-bail", file.c_str(), nullptr};
        ::execvp("sqlite3", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    from_program_ = output[0];
}

LockHolder::~LockHolder() {
    if (input_ >= 0) ::close(input_);
    if (from_program_ >= 0) ::close(from_program_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void LockHolder::write(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to sqlite3");
        written += static_cast<std::size_t>(n);
    }
}

bool LockHolder::read_until(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{from_program_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(from_program_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool LockHolder::lock(std::chrono::milliseconds timeout) {
    // Waits for the service's own writes to let go, as they wait for this one.
    write(".timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'lock' || 'ed';\n");
    // Only the SELECT's result holds "locked" in one piece, and it runs only after BEGIN EXCLUSIVE
    // succeeded, so seeing it means the lock is held.
    return read_until("locked", timeout);
}

int LockHolder::release() {
    write("COMMIT;\n.quit\n");
    ::close(input_);
    input_ = -1;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Exit status as a shell shows it: a child killed by signal 9 gives 137.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace support
