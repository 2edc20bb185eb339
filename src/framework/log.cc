#include "framework/log.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace framework::log {

namespace fs = std::filesystem;

namespace {

constexpr const char* level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

using Clock = std::chrono::steady_clock;

// How long records made under load wait for company before they are
// written, and how much may wait before they go at once.
constexpr auto gathering = std::chrono::milliseconds(1);
constexpr std::size_t gathered_enough = 256 << 10;
// Load: more records than this within about a millisecond. Fewer, and each
// is written at once, as a reader who just caused it expects.
constexpr auto load_window = std::chrono::milliseconds(1);
constexpr unsigned load_records = 16;

// Where records go. One thread at a time writes to the output (it set
// writing); what is made meanwhile waits in pending, in order.
struct Sink {
    std::mutex mutex;
    std::condition_variable wake;  // the gatherer: records wait, or the process ends
    std::condition_variable done;  // a write ended
    std::string pending;
    std::vector<std::size_t> ends;  // where each pending record ends
    std::uint64_t made = 0;         // records numbered so far
    // The last record in the output: set under the mutex, read without it
    // by a thread that only needs to know its records are out.
    std::atomic<std::uint64_t> written{0};
    bool writing = false;
    Clock::time_point window;  // records made since then, and in the window before
    unsigned in_window = 0;
    unsigned in_last_window = 0;

    // The thread that writes what waits, started when something first waits.
    enum class Gatherer { none, running, ended } gatherer = Gatherer::none;
    bool ending = false;
    std::thread thread;

    // Used only by the thread that set writing.
    std::string spare;
    std::vector<std::size_t> spare_ends;
    FileSettings settings;      // folder empty: standard output
    std::FILE* file = nullptr;  // the open "<base>.log"
    std::size_t size = 0;       // bytes in it
    unsigned rolled = 0;        // files rolled so far, for unique names
};

// Never destroyed: threads may still make records while the process exits.
Sink& sink() {
    static Sink* instance = new Sink;
    return *instance;
}

thread_local std::uint64_t last_here = 0;

std::string base_name_of(const FileSettings& settings) {
    return settings.base_name.empty() ? std::string("tallybrook") : settings.base_name;
}

fs::path current_file(const FileSettings& settings) {
    return fs::path(settings.folder) / (base_name_of(settings) + ".log");
}

// Opens "<base>.log" for appending; nullptr when it cannot be written.
std::FILE* open_for_append(const FileSettings& settings, std::size_t& size) {
    std::FILE* file = std::fopen(current_file(settings).c_str(), "ab");
    if (!file) return nullptr;
    std::fseek(file, 0, SEEK_END);
    long at = std::ftell(file);
    size = at > 0 ? static_cast<std::size_t>(at) : 0;
    return file;
}

std::string roll_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%y%m%d-%H%M%S", &utc);
    return text;
}

// Moves the full file aside under a name of its own and starts a new one.
void roll(Sink& out) {
    std::fclose(out.file);
    out.file = nullptr;
    const std::string base = base_name_of(out.settings);
    const std::string stamp = roll_stamp();
    fs::path target;
    std::error_code error;
    do {
        target = fs::path(out.settings.folder) / (base + "." + stamp + "." + std::to_string(++out.rolled) + ".log");
    } while (fs::exists(target, error));
    fs::rename(current_file(out.settings), target, error);
    out.file = open_for_append(out.settings, out.size);
}

// Writes records (text, each ending where ends says) to the output; only the
// thread that set writing calls it. A file rolls between records, exactly
// where it would have rolled had each been written alone.
void write_out(Sink& out, std::string_view text, const std::vector<std::size_t>& ends) {
    if (out.settings.folder.empty()) {
        std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
        std::cout.flush();
        return;
    }
    std::size_t run = 0;    // the first record not yet handed to the file
    std::size_t begin = 0;  // the record looked at
    auto hand_over = [&](std::size_t end) {
        if (out.file && end > run) std::fwrite(text.data() + run, 1, end - run, out.file);
        run = end;
    };
    for (std::size_t end : ends) {
        if (out.file && out.size > 0 && out.size + (end - begin) > out.settings.size_limit) {
            hand_over(begin);
            if (out.file) std::fflush(out.file);
            roll(out);
        }
        if (!out.file) return;  // the folder went away; nothing sensible is left to do
        out.size += end - begin;
        begin = end;
    }
    hand_over(text.size());
    if (out.file) std::fflush(out.file);
}

// What a buffer kept from record to record may hold on to: a rare large
// record (a payload of a megabyte, say) leaves no large buffer behind.
constexpr std::size_t kept_capacity = 64 << 10;

void clear_keeping_little(std::string& text) {
    if (text.capacity() > kept_capacity) {
        std::string().swap(text);
    } else {
        text.clear();
    }
}

// Claims the output, writes everything that waits and gives the output back.
// Called with the lock held, pending not empty and nobody writing; returns
// with the lock held.
void write_pending(Sink& out, std::unique_lock<std::mutex>& lock) {
    out.writing = true;
    std::swap(out.pending, out.spare);
    std::swap(out.ends, out.spare_ends);
    const std::uint64_t through = out.made;
    lock.unlock();
    try {
        write_out(out, out.spare, out.spare_ends);
    } catch (...) {
        // Records that cannot be written are dropped rather than ending the process.
    }
    clear_keeping_little(out.spare);
    out.spare_ends.clear();
    lock.lock();
    out.writing = false;
    out.written.store(through, std::memory_order_release);
    out.done.notify_all();
}

// Writes what waits once it has gathered for a moment, until the process ends.
void gather(Sink& out) {
    std::unique_lock lock(out.mutex);
    for (;;) {
        out.wake.wait(lock, [&] { return out.ending || !out.pending.empty(); });
        if (!out.ending) {
            out.wake.wait_for(lock, gathering,
                              [&] { return out.ending || out.pending.size() >= gathered_enough; });
        }
        if (out.writing) {
            out.done.wait(lock, [&] { return !out.writing; });
            continue;
        }
        if (!out.pending.empty()) {
            write_pending(out, lock);
            continue;
        }
        if (out.ending) {
            // Records made from now on are written by their makers.
            out.gatherer = Sink::Gatherer::ended;
            return;
        }
    }
}

// Run at exit: nothing that waits is lost.
void end_gathering() {
    Sink& out = sink();
    {
        std::lock_guard lock(out.mutex);
        if (out.gatherer != Sink::Gatherer::running) return;
        out.ending = true;
        out.wake.notify_one();
    }
    out.thread.join();
}

// Starts the gatherer; false when no thread can be started.
bool start_gathering(Sink& out) {
    try {
        out.thread = std::thread([&out] { gather(out); });
    } catch (...) {
        return false;
    }
    out.gatherer = Sink::Gatherer::running;
    static const bool registered = std::atexit(end_gathering) == 0;
    (void)registered;
    return true;
}

// Hands one finished record to the output: written at once by this thread
// while the output is quiet, or when nothing gathers records any more; else
// left waiting for the gatherer.
void deliver(std::string_view line) {
    Sink& out = sink();
    const auto now = Clock::now();
    std::unique_lock lock(out.mutex);
    const std::uint64_t number = ++out.made;
    last_here = number;
    if (now - out.window >= load_window) {
        out.in_last_window = now - out.window < 2 * load_window ? out.in_window : 0;
        out.in_window = 0;
        out.window = now;
    }
    const bool loaded = ++out.in_window + out.in_last_window > load_records;
    const bool was_empty = out.pending.empty();
    bool at_once = was_empty && !out.writing && !loaded;
    if (!at_once && out.gatherer == Sink::Gatherer::none && !start_gathering(out)) at_once = true;
    if (out.gatherer == Sink::Gatherer::ended) at_once = true;
    out.pending.append(line);
    out.ends.push_back(out.pending.size());
    if (!at_once) {
        if (was_empty || out.pending.size() >= gathered_enough) out.wake.notify_one();
        return;
    }
    out.done.wait(lock, [&] { return !out.writing; });
    if (out.written.load(std::memory_order_relaxed) < number) write_pending(out, lock);
}

std::string_view base_name(const char* path) {
    std::string_view text(path ? path : "");
    auto slash = text.find_last_of('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// "YYYYMMDD hh:mm:ss.uuuuuu UTC ", the date and time made once a second per thread.
void append_time(std::string& line) {
    thread_local std::time_t made_for = -1;
    thread_local char seconds_text[24];
    thread_local std::size_t seconds_size = 0;
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    if (seconds != made_for) {
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        seconds_size = std::strftime(seconds_text, sizeof seconds_text, "%Y%m%d %H:%M:%S", &utc);
        made_for = seconds;
    }
    line.append(seconds_text, seconds_size);
    char fraction[] = ".000000 UTC ";
    auto rest = static_cast<unsigned>(micros % 1000000);
    for (int digit = 6; digit >= 1; --digit, rest /= 10) fraction[digit] = static_cast<char>('0' + rest % 10);
    line.append(fraction, sizeof fraction - 1);
}

}  // namespace

namespace detail {

std::atomic<int>& threshold() {
    static constinit std::atomic<int> cell{static_cast<int>(Level::info)};
    return cell;
}

}  // namespace detail

void set_level(Level level) { detail::threshold().store(static_cast<int>(level), std::memory_order_relaxed); }

Level level() { return static_cast<Level>(detail::threshold().load(std::memory_order_relaxed)); }

bool parse_level(const std::string& text, Level& level) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (int i = 0; i < 6; ++i) {
        if (upper == level_names[i]) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

namespace {

// Returns with the lock held, nobody writing and nothing waiting.
void drain(Sink& out, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        out.done.wait(lock, [&] { return !out.writing; });
        if (out.pending.empty()) return;
        write_pending(out, lock);
    }
}

}  // namespace

void set_output(const FileSettings& settings) {
    Sink& out = sink();
    std::FILE* file = nullptr;
    std::size_t size = 0;
    if (!settings.folder.empty()) {
        std::error_code error;
        fs::create_directories(settings.folder, error);
        if (error) throw std::runtime_error("cannot create log folder " + settings.folder + ": " + error.message());
        file = open_for_append(settings, size);
        if (!file)
            throw std::runtime_error("cannot write log file " + current_file(settings).string() + ": " +
                                     std::generic_category().message(errno));
    }
    std::unique_lock lock(out.mutex);
    // The records made so far go where they were made for.
    drain(out, lock);
    if (out.file) std::fclose(out.file);
    out.file = file;
    out.size = size;
    out.settings = settings;
}

std::uint64_t last_record_here() { return last_here; }

void write_through(std::uint64_t number) {
    Sink& out = sink();
    if (out.written.load(std::memory_order_acquire) >= number) return;
    std::unique_lock lock(out.mutex);
    while (out.written.load(std::memory_order_relaxed) < number) {
        if (out.writing) {
            out.done.wait(lock);
        } else {
            write_pending(out, lock);
        }
    }
}

void flush() {
    Sink& out = sink();
    std::unique_lock lock(out.mutex);
    drain(out, lock);
}

namespace detail {

// A stream that appends to a string kept from record to record, so that a
// record costs neither a stream nor, mostly, an allocation.
struct Text : std::streambuf {
    std::string message;
    std::ostream stream{this};
    bool in_use = false;

    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) message.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        message.append(text, static_cast<std::size_t>(count));
        return count;
    }
    // As a new stream would be: what the last record set does not carry over.
    void reset() {
        clear_keeping_little(message);
        stream.clear();
        stream.flags(std::ios_base::skipws | std::ios_base::dec);
        stream.precision(6);
        stream.width(0);
        stream.fill(' ');
    }
};

}  // namespace detail

namespace {
thread_local detail::Text own_text;  // the thread's records' text, one record at a time
}  // namespace

// A record made while streaming into another one of the same thread gets a
// text of its own.
Record::Record(Level level, const char* file, int line) : level_(level), file_(file), line_(line), text_(&own_text) {
    if (text_->in_use) {
        text_ = new detail::Text;
        own_text_ = true;
    }
    text_->in_use = true;
}

std::ostream& Record::stream() { return text_->stream; }

Record::~Record() {
    try {
        thread_local std::string line;
        thread_local const std::string thread_id = std::to_string(static_cast<long long>(::gettid()));
        line.clear();
        append_time(line);
        line += thread_id;
        line += ' ';
        line += level_names[std::clamp(static_cast<int>(level_), 0, 5)];
        line += ' ';
        line += text_->message;
        line += " - ";
        line += base_name(file_);
        line += ':';
        char number[16];
        line.append(number, std::to_chars(number, number + sizeof number, line_).ptr);
        line += '\n';
        deliver(line);
        clear_keeping_little(line);
    } catch (...) {
        // A record that cannot be written is dropped rather than ending the process.
    }
    if (own_text_) {
        delete text_;
    } else {
        text_->reset();
        text_->in_use = false;
    }
}

}  // namespace framework::log
