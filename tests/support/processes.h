// What the fault tests need beyond the service launcher: the service's own
// process, to kill it without warning, and another process that holds the
// database's write lock the way a person at the sqlite3 shell would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "support.h"

namespace support {

// The process of service: the child of this process that runs in the
// service's tree. -1 when there is none.
pid_t process_of(const Service& service);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Built with a sanitizer, as the service then is: its shadow memory and
// quarantine swamp what the service itself holds.
inline constexpr bool resident_memory_is_the_services = false;
#else
inline constexpr bool resident_memory_is_the_services = true;
#endif

// The resident memory of a process in bytes, 0 once it has gone.
std::size_t resident_bytes(pid_t pid);

// A file read as it grows: each call returns what was added since the last.
class GrowingFile {
public:
    explicit GrowingFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::string added();

private:
    std::filesystem::path path_;
    std::uintmax_t offset_ = 0;
};

// The sqlite3 command-line program on database, holding its write lock
// (BEGIN EXCLUSIVE) from lock() until release(). In WAL mode, as the
// service keeps its files, readers go on and every writer waits.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& database);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Takes the lock; false when the program did not report it held within
    // timeout (its output is in output()).
    bool lock(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Commits and ends the program; its exit status.
    int release();
    const std::string& output() const { return output_; }

private:
    void write(const std::string& text);
    bool read_until(const std::string& text, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    int from_program_ = -1;
    std::string output_;
};

}  // namespace support
