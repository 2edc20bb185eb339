// Results of large reads kept for as long as the database file is unchanged:
// a listing of thousands of rows asked for again and again costs its
// statement once per change of the file instead of once per request.
// Internal to the SQLite clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/db.h"

struct sqlite3;
struct sqlite3_stmt;

namespace framework::db::detail {

class ReusedResults {
public:
    // Opens the connection that reads the file's version at once, with the
    // client's others, so that all of them see the same file.
    explicit ReusedResults(std::string filename);
    ~ReusedResults();
    ReusedResults(const ReusedResults&) = delete;
    ReusedResults& operator=(const ReusedResults&) = delete;

    // The file's version now: it changes with every commit of any connection,
    // of this process or another. Read before the statement whose result is
    // kept under it runs, so that a result is never older than its version.
    // Nothing when it cannot be told (the file could not be opened, is
    // locked for recovery, or the store is closed).
    std::optional<std::int64_t> version();
    // The result kept for key at that version, if any.
    std::optional<Result> find(const std::string& key, std::int64_t version);
    // Keeps result for key at version, counted by the bytes both hold; the
    // least recently used results make room, and a result larger than the
    // room is not kept.
    void keep(const std::string& key, std::int64_t version, const Result& result);
    // Lets go of every result and of the file.
    void close();

private:
    struct Entry {
        std::string key;
        std::int64_t version;
        Result result;
        std::size_t cost;  // the bytes it holds
        std::uint64_t used;  // when last found or kept
    };

    bool open_watch();

    std::mutex mutex_;
    const std::string filename_;
    bool closed_ = false;
    // A connection of its own that never writes: the version it reads
    // changes with every commit made by any other connection.
    sqlite3* watch_ = nullptr;
    sqlite3_stmt* data_version_ = nullptr;
    std::vector<Entry> entries_;
    std::size_t kept_ = 0;  // the bytes the results kept hold
    std::uint64_t clock_ = 0;
};

// A statement's text and arguments as one key.
std::string reuse_key(const std::string& sql, const std::vector<Param>& params);

}  // namespace framework::db::detail
