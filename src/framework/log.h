// The logger: records with time, thread id, level, message, source file and
// line, to standard output or to size-rolled files. A record whose level is
// filtered out evaluates nothing of what is streamed into it.
//
// Records reach the output in the order they were made. A record made while
// the output is quiet is written at once, by the thread that made it; under
// load, records made while another is being written wait in memory and go
// out together, within a few milliseconds, one write for many. Whatever
// waits is written when the process exits normally.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace framework::log {

enum class Level { trace = 0, debug, info, warn, error, fatal };

namespace detail {
// The one threshold of the process, defined in log.cc. A variable defined in
// this header would be copied into every module that uses it, and batchlink,
// linked with -Bsymbolic, would then read its own copy while a batch program
// read another.
std::atomic<int>& threshold();
}  // namespace detail

// Inline and cheap: each module looks the threshold up once and keeps its
// address.
inline bool enabled(Level level) {
    static std::atomic<int>& threshold = detail::threshold();
    return static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}
void set_level(Level level);
Level level();

// Parses "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" (any case);
// false for anything else.
bool parse_level(const std::string& text, Level& level);

struct FileSettings {
    std::string folder;      // empty: standard output
    std::string base_name;   // empty: "tallybrook"
    std::size_t size_limit = 100000000;  // bytes per file before it rolls
};
// Sends later records to files in folder (rolled at size_limit); an empty
// folder sends them to standard output. Throws std::runtime_error when the
// folder cannot be written; the previous setting then stays.
void set_output(const FileSettings& settings);

// Records are numbered from 1 in the order they reach the output. The number
// of the last record the calling thread made; 0 when it has made none.
std::uint64_t last_record_here();
// Returns once the records up to number are in the output, writing the ones
// still waiting itself when nothing else is writing.
void write_through(std::uint64_t number);
// Returns once every record made so far is in the output.
void flush();

namespace detail {
struct Text;  // the text of a record being made
}

class Record {
public:
    Record(Level level, const char* file, int line);
    ~Record();
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    std::ostream& stream();

private:
    Level level_;
    const char* file_;
    int line_;
    detail::Text* text_;  // the thread's own, or one of the record's own while that is in use
    bool own_text_ = false;
};

}  // namespace framework::log

#define FW_LOG(level_)                                      \
    if (!::framework::log::enabled(level_)) {               \
    } else                                                  \
        ::framework::log::Record(level_, __FILE__, __LINE__).stream()

#define FW_LOG_TRACE FW_LOG(::framework::log::Level::trace)
#define FW_LOG_DEBUG FW_LOG(::framework::log::Level::debug)
#define FW_LOG_INFO FW_LOG(::framework::log::Level::info)
#define FW_LOG_WARN FW_LOG(::framework::log::Level::warn)
#define FW_LOG_ERROR FW_LOG(::framework::log::Level::error)
#define FW_LOG_FATAL FW_LOG(::framework::log::Level::fatal)
