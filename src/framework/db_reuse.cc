/*
 * Keeps each Result under a key built by reuse_key and the file's data_version, read through a
 * watch connection of its own. find gives a result back only when the version asked for is the one
 * it was kept under, and keep evicts the least recently used entries until the bytes fit within
 * room. All state sits behind one mutex. A closed store reports no version and keeps nothing, so
 * callers fall back to running the statement.
 */
#include "framework/db_reuse.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <type_traits>
#include <utility>
#include <variant>

namespace framework::db::detail {

namespace {

// What the kept results may hold together: a few years of the largest
// listings, well within the service's memory.
constexpr std::size_t room = 8 << 20;

// A database that lives only in its connection, or one named by URI, is not
// one file every connection sees: nothing is kept for it.
bool one_shared_file(const std::string& filename) {
    // Example: "app.db" passes, while "", ":memory:" and "file:app.db?mode=ro" do not.
    return !filename.empty() && filename.front() != ':' && filename.rfind("file:", 0) != 0;
}

}  // namespace

ReusedResults::ReusedResults(std::string filename) : filename_(std::move(filename)) {
    // When closed here, version() always gives nothing and keep returns at once, so find never has
    // an entry to return.
    closed_ = !one_shared_file(filename_) || !open_watch();
}

ReusedResults::~ReusedResults() { close(); }

bool ReusedResults::open_watch() {
    // SQLite may allocate a handle even when opening fails, so both handles are released on either
    // failure; finalizing or closing a null handle does nothing.
    if (sqlite3_open_v2(filename_.c_str(), &watch_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v3(watch_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &data_version_, nullptr) !=
            SQLITE_OK) {
        sqlite3_finalize(data_version_);
        sqlite3_close_v2(watch_);
        data_version_ = nullptr;
        watch_ = nullptr;
        return false;
    }
    // A lock taken for recovery makes the version unknown at once; the
    // statement then simply runs.
    sqlite3_busy_timeout(watch_, 0);
    return true;
}

std::optional<std::int64_t> ReusedResults::version() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    std::optional<std::int64_t> version;
    // With no busy wait, a locked file makes the step fail and the version stays empty. The reset
    // lets the persistent statement step again on the next call.
    if (sqlite3_step(data_version_) == SQLITE_ROW) version = sqlite3_column_int64(data_version_, 0);
    sqlite3_reset(data_version_);
    return version;
}

std::optional<Result> ReusedResults::find(const std::string& key, std::int64_t version) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    // An entry under another version counts as missing; keep replaces it later.
    if (found == entries_.end() || found->version != version) return std::nullopt;
    found->used = ++clock_;
    return found->result;
}

void ReusedResults::keep(const std::string& key, std::int64_t version, const Result& result) {
    // Example: a result holding 1 MiB under a 60-byte key costs 1048636 bytes, and anything above
    // 8388608 bytes is never kept.
    const std::size_t cost = result.held_bytes() + key.size();
    std::lock_guard lock(mutex_);
    if (closed_ || cost > room) return;
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.key == key; });
    if (found != entries_.end()) {
        // A result made from an older version does not replace a newer one.
        if (found->version > version) return;
        // The old entry for this key goes first, so the eviction loop below cannot remove it a
        // second time.
        kept_ -= found->cost;
        entries_.erase(found);
    }
    // This ends because cost is at most room: once every entry is gone, kept_ is 0.
    while (kept_ + cost > room) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.used < b.used; });
        kept_ -= oldest->cost;
        entries_.erase(oldest);
    }
    entries_.push_back({key, version, result, cost, ++clock_});
    kept_ += cost;
}

void ReusedResults::close() {
    // Declared before the lock, so the dropped results are destroyed only after the mutex is
    // released.
    std::vector<Entry> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(entries_);
    kept_ = 0;
    sqlite3_finalize(data_version_);
    sqlite3_close_v2(watch_);
    data_version_ = nullptr;
    watch_ = nullptr;
}

// Each argument adds a NUL and a type letter. Example: the integer 42 adds "\0i42", and the text
// "ab" adds "\0t2:ab"; the length prefix keeps texts that hold NULs from running together.
std::string reuse_key(const std::string& sql, const std::vector<Param>& params) {
    std::string key = sql;
    for (const auto& param : params) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                char number[24];
                if constexpr (std::is_same_v<T, std::monostate>) {
                    key.append("\0n", 2);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    key.append("\0i", 2);
                    key.append(number, std::to_chars(number, number + sizeof number, value).ptr);
                } else if constexpr (std::is_same_v<T, double>) {
                    // The real's bit pattern is written in hex, so every distinct double, 0.0 and
                    // -0.0 included, gives its own key.
                    key.append("\0d", 2);
                    key.append(number, std::to_chars(number, number + sizeof number,
                                                     std::bit_cast<std::uint64_t>(value), 16)
                                           .ptr);
                } else {
                    key.append("\0t", 2);
                    key.append(number, std::to_chars(number, number + sizeof number, value.size()).ptr);
                    key += ':';
                    key += value;
                }
            },
            param);
    }
    return key;
}

}  // namespace framework::db::detail
