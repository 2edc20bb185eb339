#include "framework/log.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace framework::log {

namespace fs = std::filesystem;

namespace {

constexpr const char* level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Where records go; every member is used under the mutex only.
struct Sink {
    std::mutex mutex;
    FileSettings settings;      // folder empty: standard output
    std::FILE* file = nullptr;  // the open "<base>.log"
    std::size_t size = 0;       // bytes in it
    unsigned rolled = 0;        // files rolled so far, for unique names
};

Sink& sink() {
    static Sink instance;
    return instance;
}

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

void write_line(const std::string& line) {
    Sink& out = sink();
    std::lock_guard lock(out.mutex);
    if (out.settings.folder.empty()) {
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cout.flush();
        return;
    }
    if (out.file && out.size > 0 && out.size + line.size() > out.settings.size_limit) roll(out);
    if (!out.file) return;  // the folder went away; nothing sensible is left to do
    std::fwrite(line.data(), 1, line.size(), out.file);
    std::fflush(out.file);
    out.size += line.size();
}

std::string_view base_name(const char* path) {
    std::string_view text(path ? path : "");
    auto slash = text.find_last_of('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

void append_time(std::string& line) {
    auto now = std::chrono::system_clock::now();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    std::size_t length = std::strftime(text, sizeof text, "%Y%m%d %H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06lld UTC ", static_cast<long long>(micros % 1000000));
    line += text;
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

void set_output(const FileSettings& settings) {
    Sink& out = sink();
    if (settings.folder.empty()) {
        std::lock_guard lock(out.mutex);
        if (out.file) std::fclose(out.file);
        out.file = nullptr;
        out.size = 0;
        out.settings = settings;
        return;
    }
    std::error_code error;
    fs::create_directories(settings.folder, error);
    if (error) throw std::runtime_error("cannot create log folder " + settings.folder + ": " + error.message());
    std::size_t size = 0;
    std::FILE* file = open_for_append(settings, size);
    if (!file)
        throw std::runtime_error("cannot write log file " + current_file(settings).string() + ": " +
                                 std::generic_category().message(errno));
    std::lock_guard lock(out.mutex);
    if (out.file) std::fclose(out.file);
    out.file = file;
    out.size = size;
    out.settings = settings;
}

Record::Record(Level level, const char* file, int line) : level_(level), file_(file), line_(line) {}

Record::~Record() {
    try {
        std::string line;
        std::string message = text_.str();
        line.reserve(64 + message.size());
        append_time(line);
        line += std::to_string(static_cast<long long>(::gettid()));
        line += ' ';
        line += level_names[std::clamp(static_cast<int>(level_), 0, 5)];
        line += ' ';
        line += message;
        line += " - ";
        line += base_name(file_);
        line += ':';
        line += std::to_string(line_);
        line += '\n';
        write_line(line);
    } catch (...) {
        // A record that cannot be written is dropped rather than ending the process.
    }
}

}  // namespace framework::log
