// SQLite clients: a pool of connections, each driven by its own worker thread.
// The first connection is the client's writer: every statement that may write
// and every transaction goes to it, so the client's writes wait in order here
// instead of in SQLite's busy handler (which sleeps for milliseconds and gives
// up with "database is locked"). The others only read (WAL lets them run
// beside the writer); the writer reads too while no write waits. A connection
// that a transaction holds takes statements from its own queue only.
#include "framework/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "framework/db_reuse.h"
#include "framework/log.h"
#include "framework/memory_return.h"
#include "framework/task.h"
#include "framework/text.h"

namespace framework::db {

namespace detail {

// Every cell of a result, row after row: integers as numbers, every other
// non-NULL cell as its text in one buffer.
struct Table {
    enum class Kind : std::uint8_t { null, integer, text };
    struct Cell {
        std::int64_t value;  // integer: the number; text: the offset of its text
        std::uint32_t size;  // of the text; SQLite caps a value well below 4 GiB
        Kind kind;
    };
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    // The memory a large result held goes back to the system soon.
    ~Table() {
        const std::size_t held = text.capacity() + cells.capacity() * sizeof(Cell);
        if (held >= 64 * 1024) framework::detail::freed_memory(held);
    }

    std::vector<std::string> names;
    std::string text;
    std::vector<Cell> cells;
    std::size_t rows = 0;
    std::size_t affected = 0;
};

}  // namespace detail

namespace {

using Kind = detail::Table::Kind;

std::string column_out_of_range(std::size_t column) {
    return "the column index " + std::to_string(column) + " is out of range";
}

// The conversions of a cell's text, as the conversion table gives them.
unsigned text_to_unsigned(std::string_view text) {
    return static_cast<unsigned>(std::stoul(std::string(text), nullptr, 10));
}

int text_to_int(std::string_view text) { return std::stoi(std::string(text)); }

unsigned short text_to_unsigned_short(std::string_view text) {
    std::istringstream stream{std::string(text)};
    unsigned short value = 0;
    // Whatever the extraction leaves: 0 when no number begins the text, the
    // nearest limit for a number out of range.
    stream >> value;
    return value;
}

}  // namespace

// ---------------------------------------------------------------- results

Digits::Digits(std::int64_t value) {
    auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    size = static_cast<std::size_t>(end - text.data());
}

bool CellRef::is_null() const { return table_->cells[cell_].kind == Kind::null; }
bool CellRef::is_integer() const { return table_->cells[cell_].kind == Kind::integer; }
std::int64_t CellRef::integer() const { return table_->cells[cell_].value; }

std::string_view CellRef::stored_text() const {
    const auto& cell = table_->cells[cell_];
    if (cell.kind != Kind::text) return {};
    return {table_->text.data() + cell.value, cell.size};
}

// An integer cell converts as its digits would: stoul of the digits of v is v
// modulo 2^32 for every 64-bit v; stoi, the stream extraction and the bool
// test agree with the plain reading inside the ranges used below, and the
// digits are converted only outside them, so that the same exception or
// limit comes out.
template <>
std::string CellRef::as<std::string>() const {
    if (is_integer()) return std::string(Digits(integer()).view());
    return std::string(stored_text());
}

template <>
unsigned CellRef::as<unsigned>() const {
    switch (table_->cells[cell_].kind) {
        case Kind::null: return 0;
        case Kind::integer: return static_cast<unsigned>(static_cast<std::uint64_t>(integer()));
        case Kind::text: break;
    }
    return text_to_unsigned(stored_text());
}

template <>
int CellRef::as<int>() const {
    switch (table_->cells[cell_].kind) {
        case Kind::null: return 0;
        case Kind::integer:
            if (integer() >= std::numeric_limits<int>::min() && integer() <= std::numeric_limits<int>::max())
                return static_cast<int>(integer());
            return text_to_int(Digits(integer()).view());
        case Kind::text: break;
    }
    return text_to_int(stored_text());
}

template <>
long long CellRef::as<long long>() const {
    switch (table_->cells[cell_].kind) {
        case Kind::null: return 0;
        case Kind::integer: return integer();
        case Kind::text: break;
    }
    return std::stoll(std::string(stored_text()));
}

template <>
bool CellRef::as<bool>() const {
    if (is_integer()) return integer() == 1;
    auto value = stored_text();
    return value == "t" || value == "1";
}

template <>
unsigned short CellRef::as<unsigned short>() const {
    switch (table_->cells[cell_].kind) {
        case Kind::null: return 0;
        case Kind::integer:
            if (integer() >= 0 && integer() <= std::numeric_limits<unsigned short>::max())
                return static_cast<unsigned short>(integer());
            return text_to_unsigned_short(Digits(integer()).view());
        case Kind::text: break;
    }
    return text_to_unsigned_short(stored_text());
}

bool Field::is_null() const { return table_->cells[cell_].kind == Kind::null; }

std::string_view Field::text() const {
    CellRef cell(table_.get(), cell_);
    if (!cell.is_integer()) return cell.stored_text();
    Digits digits(cell.integer());
    std::copy_n(digits.text.data(), digits.size, digits_.data());
    return {digits_.data(), digits.size};
}

std::size_t Row::size() const { return table_->names.size(); }

Field Row::operator[](std::size_t column) const {
    if (column >= table_->names.size()) throw Error(column_out_of_range(column));
    if (row_ >= table_->rows) throw Error("the row index " + std::to_string(row_) + " is out of range");
    return Field(table_, row_ * table_->names.size() + column);
}

namespace {

CellRef cell_of(const detail::Table* table, std::size_t row, std::size_t column) {
    if (column >= table->names.size()) throw Error(column_out_of_range(column));
    if (row >= table->rows) throw Error("the row index " + std::to_string(row) + " is out of range");
    return CellRef(table, row * table->names.size() + column);
}

}  // namespace

CellRef Row::cell(std::size_t column) const { return cell_of(table_.get(), row_, column); }

CellRef RowRef::cell(std::size_t column) const { return cell_of(table_, row_, column); }

std::size_t Row::column(const std::string& name) const {
    const auto& names = table_->names;
    for (std::size_t column = 0; column < names.size(); ++column) {
        if (names[column] == name) return column;
    }
    throw Error("there is no column named " + name);
}

Field Row::operator[](const std::string& name) const { return (*this)[column(name)]; }

namespace {
const std::shared_ptr<const detail::Table>& empty_table() {
    static const auto table = std::make_shared<const detail::Table>();
    return table;
}
}  // namespace

Result::Result() : table_(empty_table()) {}

std::size_t Result::size() const { return table_->rows; }
std::size_t Result::columns() const { return table_->names.size(); }
std::size_t Result::text_bytes() const { return table_->text.size(); }
std::size_t Result::affected_rows() const { return table_->affected; }

std::size_t Result::held_bytes() const {
    std::size_t bytes = sizeof(detail::Table) + table_->text.capacity() +
                        table_->cells.capacity() * sizeof(detail::Table::Cell) +
                        table_->names.capacity() * sizeof(std::string);
    for (const auto& name : table_->names) bytes += name.capacity();
    return bytes;
}

const std::string& Result::column_name(std::size_t column) const {
    if (column >= table_->names.size()) throw Error(column_out_of_range(column));
    return table_->names[column];
}

// ---------------------------------------------------------------- connections

// One SQLite connection. Only its worker thread uses the handle; the queue
// and flags below are guarded by the pool's mutex.
class Connection {
public:
    explicit Connection(const std::string& filename);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement to its end; throws Error with SQLite's message.
    // With a limit, gives up (null) once the result would cost more, or the
    // statement has worked for about a millisecond: a read run on a thread
    // that must not wait long.
    std::shared_ptr<const detail::Table> run(const std::string& sql, const std::vector<Param>& params,
                                             std::size_t limit = 0);
    // Ends an open transaction; a failure leaves nothing more to undo.
    void roll_back() noexcept;
    // The runs that follow wait for a lock held elsewhere until deadline at
    // most; once it has passed they fail at once on a lock.
    void wait_for_locks_until(std::chrono::steady_clock::time_point deadline);
    // From now on each commit first asks whether the file at the path is
    // still the one this connection opened, and rolls back when it is not:
    // a file deleted or replaced while open takes what is written to it
    // away with it. Once one connection has found it so, lost holds it, and
    // every commit of the client rolls back without asking.
    void refuse_commits_once_file_lost(std::atomic<bool>& lost);
    // Whether a text this connection has run can write nothing.
    bool read_only(const std::string& sql) const {
        auto found = cache_.find(sql);
        return found != cache_.end() && found->second != nullptr && sqlite3_stmt_readonly(found->second);
    }

    std::deque<detail::Statement*> own;  // statements of its transaction
    std::condition_variable wake;
    bool bound = false;  // a transaction holds it
    bool idle = false;   // its worker waits for work

private:
    sqlite3_stmt* prepare(const std::string& sql);
    [[noreturn]] void fail() const;
    bool file_lost();

    sqlite3* handle_ = nullptr;
    std::atomic<bool>* file_lost_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    // The cells and text bytes each statement last returned: the next result
    // of it is made that size at once instead of growing into it.
    std::unordered_map<sqlite3_stmt*, std::pair<std::size_t, std::size_t>> last_size_;
};

Connection::Connection(const std::string& filename) {
    // SQLite's memory statistics take one process-wide lock on every
    // allocation, which the profile showed the reading threads queueing on;
    // nothing reads them. Only possible before SQLite is first used.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(filename.c_str(), &handle_, flags, nullptr) != SQLITE_OK) {
        std::string message = handle_ ? sqlite3_errmsg(handle_) : "out of memory";
        sqlite3_close_v2(handle_);
        throw Error(filename + ": " + message);
    }
    // The timeout first: switching to WAL takes a lock that another client
    // on the same file may hold for a moment.
    sqlite3_busy_timeout(handle_, static_cast<int>(Client::busy_timeout.count()));
    // A write is answered once committed, so each commit is synced: in WAL
    // mode NORMAL would leave the last commits to a power cut. Writes that
    // queue up share one commit, and so one sync.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
        if (sqlite3_exec(handle_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::string message = sqlite3_errmsg(handle_);
            sqlite3_close_v2(handle_);
            throw Error(filename + ": " + message);
        }
    }
}

void Connection::refuse_commits_once_file_lost(std::atomic<bool>& lost) {
    file_lost_ = &lost;
    sqlite3_commit_hook(handle_, [](void* self) { return int(static_cast<Connection*>(self)->file_lost()); }, this);
}

// Asked before a commit writes anything, and only then: one stat() of the
// path per commit, made by SQLite's file layer against the file it holds.
bool Connection::file_lost() {
    if (file_lost_->load(std::memory_order_relaxed)) return true;
    int moved = 0;
    // A file layer that cannot tell leaves the file taken as there.
    if (sqlite3_file_control(handle_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) {
        return false;
    }
    if (!file_lost_->exchange(true)) {
        FW_LOG_ERROR << "the database file " << sqlite3_db_filename(handle_, "main")
                     << " was deleted or replaced while the service runs; writes are refused until the service is "
                        "restarted";
    }
    return true;
}

void Connection::fail() const {
    if (file_lost_ && sqlite3_extended_errcode(handle_) == SQLITE_CONSTRAINT_COMMITHOOK) {
        throw Error(std::string("writes are refused: the database file ") + sqlite3_db_filename(handle_, "main") +
                    " was deleted or replaced");
    }
    throw Error(sqlite3_errmsg(handle_));
}

Connection::~Connection() {
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
    sqlite3_close_v2(handle_);
}

sqlite3_stmt* Connection::prepare(const std::string& sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           &tail) != SQLITE_OK) {
        fail();
    }
    // A second statement in the text would silently never run.
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(handle_, tail, static_cast<int>(sql.data() + sql.size() - tail), &next, nullptr);
    if (rc != SQLITE_OK || next != nullptr) {
        std::string message = rc != SQLITE_OK ? sqlite3_errmsg(handle_) : "more than one statement in one text";
        sqlite3_finalize(next);
        sqlite3_finalize(statement);
        throw Error(message);
    }
    cache_.emplace(sql, statement);  // null for a text of no statement
    return statement;
}

std::shared_ptr<const detail::Table> Connection::run(const std::string& sql, const std::vector<Param>& params,
                                                    std::size_t limit) {
    auto table = std::make_shared<detail::Table>();
    sqlite3_stmt* statement = prepare(sql);
    if (statement == nullptr) return table;

    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};

    for (std::size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(statement, index, value);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement, index, value);
                } else {
                    return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8);
                }
            },
            params[i]);
        if (rc != SQLITE_OK) fail();
    }

    int columns = sqlite3_column_count(statement);
    table->names.reserve(columns);
    for (int column = 0; column < columns; ++column) {
        const char* name = sqlite3_column_name(statement, column);
        table->names.emplace_back(name ? name : "");
    }

    if (auto last = last_size_.find(statement); last != last_size_.end()) {
        table->cells.reserve(last->second.first);
        table->text.reserve(last->second.second);
    }

    // The VM calls back every 1,000 instructions; some hundreds of thousands
    // take about a millisecond.
    struct Budget {
        sqlite3* handle;
        int calls = 0;
        Budget(sqlite3* connection, bool on) : handle(on ? connection : nullptr) {
            if (!handle) return;
            sqlite3_progress_handler(
                handle, 1000, [](void* self) { return int(++static_cast<Budget*>(self)->calls > 300); }, this);
        }
        ~Budget() {
            if (handle) sqlite3_progress_handler(handle, 0, nullptr, nullptr);
        }
    } budget(handle_, limit != 0);

    auto changes_before = sqlite3_total_changes64(handle_);
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_INTERRUPT && limit != 0) return nullptr;
        if (rc != SQLITE_ROW) fail();
        if (limit != 0 && table->text.size() + table->cells.size() * 16 > limit) return nullptr;
        for (int column = 0; column < columns; ++column) {
            // The type first: reading the text may convert the value.
            switch (sqlite3_column_type(statement, column)) {
                case SQLITE_NULL: table->cells.push_back({0, 0, Kind::null}); continue;
                case SQLITE_INTEGER:
                    table->cells.push_back({sqlite3_column_int64(statement, column), 0, Kind::integer});
                    continue;
                default: break;
            }
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(statement, column));
            table->cells.push_back({static_cast<std::int64_t>(table->text.size()), size, Kind::text});
            if (text != nullptr) table->text.append(text, size);
        }
        ++table->rows;
    }
    last_size_[statement] = {table->cells.size(), table->text.size()};
    // The room made for the statement's last result, or left by growing,
    // may be far more than this result needs: what it does not use goes
    // back, so that a result holds about its own size whatever came before.
    framework::detail::give_back_unused(table->text);
    framework::detail::give_back_unused(table->cells);
    // sqlite3_changes keeps the count of the last write, so a read or a
    // schema statement would report a count that is not its own.
    if (!sqlite3_stmt_readonly(statement) && sqlite3_total_changes64(handle_) != changes_before) {
        table->affected = static_cast<std::size_t>(sqlite3_changes64(handle_));
    }
    return table;
}

void Connection::wait_for_locks_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero or less turns SQLite's busy handler off: a lock fails at once.
    sqlite3_busy_timeout(handle_, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
}

void Connection::roll_back() noexcept {
    // Some failures (a full disk, a lost lock) have already rolled back.
    if (sqlite3_get_autocommit(handle_)) return;
    try {
        run("ROLLBACK", {});
    } catch (...) {
    }
}

// ---------------------------------------------------------------- the pool

struct Client::Pool {
    std::mutex mutex;
    std::deque<detail::Statement*> reads;   // statements that cannot write, for any free connection
    std::deque<detail::Statement*> writes;  // everything else, for the writer
    // Texts that do not begin with SELECT but that SQLite, once it prepared
    // them, found unable to write (a WITH ... SELECT, say). Until then such
    // a text goes to the writer, which is always safe.
    std::shared_mutex known_reads_mutex;
    std::unordered_set<std::string> known_reads;
    // The file was found deleted or replaced: no commit is made any more.
    std::atomic<bool> file_lost{false};
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::thread> workers;
    bool stopping = false;
    std::size_t workers_ended = 0;  // once stopping

    // What the results of each read have cost of late (see note_cost).
    std::shared_mutex costs_mutex;
    std::unordered_map<std::string, std::size_t> costs;
    // The results of large reads, reused while the file is unchanged.
    std::unique_ptr<detail::ReusedResults> reused;

    bool is_read(const detail::Statement& statement);
    std::optional<std::size_t> recent_cost(const detail::Statement& statement);
    bool is_quick(const detail::Statement& statement);
    bool is_large(const detail::Statement& statement);
    void note_cost(const detail::Statement& statement);
    // Connections for quick reads, opened with the others: a quick read runs
    // at once on the thread that submits it, with no hand-over to a worker
    // and back. A thread tries the one it used last first, so that threads
    // settle on one each; when every one is in use the read goes to the
    // workers.
    struct Quick {
        std::mutex use;  // held around each run, and to close the connection
        std::unique_ptr<Connection> connection;  // null once closed
    };
    std::vector<std::unique_ptr<Quick>> quick;  // not resized once open
    std::atomic<std::size_t> next_quick{0};     // where a new thread begins
    // A free quick connection, locked for the caller; an empty lock when
    // none is free or they are closed.
    std::unique_lock<std::mutex> take_quick(Connection*& taken);
    const std::uint64_t id = next_id++;
    static inline std::atomic<std::uint64_t> next_id{1};
    void work(Connection& connection);
    // Runs statement on connection, setting its result or its error.
    void execute(Connection& connection, detail::Statement* statement);
    // Runs a quick read on the calling thread, on a free quick connection;
    // false when it turned out not to be quick (nothing is set then) or no
    // quick connection is free.
    bool run_quick(detail::Statement* statement);
    void process(Connection& connection, detail::Statement* statement);
    void process_together(Connection& connection, const std::vector<detail::Statement*>& batch);
    void release(Connection& connection, Transaction* transaction, Transaction::State state);
    void stop();
};

namespace {

// Resumes the statement's coroutine; the statement belongs to the awaiter,
// which may be gone once resumed.
void resume(detail::Statement* statement) {
    auto waiter = statement->waiter;
    try {
        waiter.resume();
    } catch (...) {
        framework::detail::report_escaped_exception(std::current_exception());
    }
}

// Statements that go on on one loop.
struct Homecoming {
    std::shared_ptr<Home> home;  // null: on the calling thread
    std::vector<detail::Statement*> statements;
};

void resume_all(const Homecoming& group) {
    for (auto* statement : group.statements) resume(statement);
}

// Resumes groups[from, to) on their loops, the first group's loop taking
// the others on: waking a loop that sleeps costs the waking thread about as
// much as a small write, and the writer has its next commit to make. So the
// writer wakes one loop, which hands half of the rest to another before its
// own, and so on: each of n loops is woken after about log2(n) wakes. A group
// whose loop no longer runs goes on on the thread that hands it over.
void send_home(std::shared_ptr<std::vector<Homecoming>> groups, std::size_t from, std::size_t to) {
    auto arrive = [groups, from, to] {
        std::size_t end = to;
        while (end - from > 1) {
            const std::size_t half = from + 1 + (end - from - 1) / 2;
            send_home(groups, half, end);
            end = half;
        }
        resume_all((*groups)[from]);
    };
    if (!(*groups)[from].home->queue(arrive)) arrive();
}

// Resumes each group on its loop; a group of no loop goes on here. A
// statement handed over is no longer touched by the thread that handed it.
void send_home(std::vector<Homecoming> groups) {
    auto away = std::make_shared<std::vector<Homecoming>>();
    std::vector<Homecoming> here;
    for (auto& group : groups) (group.home ? *away : here).push_back(std::move(group));
    if (!away->empty()) send_home(away, 0, away->size());
    for (const auto& group : here) resume_all(group);
}

// The first word of a statement's text.
std::string_view first_word(std::string_view sql) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    std::size_t end = 0;
    while (end < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[end])))) ++end;
    return sql.substr(0, end);
}

// A single write outside any transaction, which may share one with others.
bool may_share_a_transaction(const detail::Statement& statement) {
    if (statement.kind != detail::Statement::Kind::query || statement.transaction != nullptr) return false;
    const auto word = first_word(statement.sql);
    using framework::detail::iequals;
    return iequals(word, "insert") || iequals(word, "update") || iequals(word, "delete") || iequals(word, "replace");
}

std::exception_ptr closed_error() { return std::make_exception_ptr(Error("the database client is closed")); }

constexpr std::size_t most_together = 64;

// A result's cost: its cells and text, roughly the bytes it takes.
std::size_t cost_of(const Result& result) { return result.text_bytes() + result.size() * result.columns() * 16; }

// A read is quick when its results have been small of late. The cost kept
// halves with each run and rises at once to a larger result, so that a
// statement whose results vary (a year of 20 rows, one of 5,000) counts as
// slow for a while after a large one: a slow read run on the submitting
// thread would hold up every connection of that thread's loop.
constexpr std::size_t quick_cost = 16 << 10;

// A read whose results cost this much of late is worth keeping: asking the
// file's version costs far less than running it again.
constexpr std::size_t reused_cost = 64 << 10;

// A text whose first word is SELECT (what else it holds fails when it is
// prepared).
bool begins_with_select(std::string_view sql) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    return sql.size() > 6 && framework::detail::iequals(sql.substr(0, 6), "select") &&
           !std::isalnum(static_cast<unsigned char>(sql[6])) && sql[6] != '_';
}

}  // namespace

void Client::Pool::work(Connection& connection) {
    const bool writer = &connection == connections.front().get();
    for (;;) {
        detail::Statement* statement = nullptr;
        std::vector<detail::Statement*> batch;
        std::vector<detail::Statement*> left_behind;
        {
            std::unique_lock lock(mutex);
            for (;;) {
                if (!connection.own.empty()) {
                    statement = connection.own.front();
                    connection.own.pop_front();
                    break;
                }
                if (writer && !connection.bound && !writes.empty()) {
                    statement = writes.front();
                    writes.pop_front();
                    if (may_share_a_transaction(*statement)) {
                        while (!writes.empty() && batch.size() + 1 < most_together &&
                               may_share_a_transaction(*writes.front())) {
                            if (batch.empty()) batch.push_back(statement);
                            batch.push_back(writes.front());
                            writes.pop_front();
                        }
                    }
                    break;
                }
                if (!connection.bound && !reads.empty()) {
                    statement = reads.front();
                    reads.pop_front();
                    break;
                }
                // Statements still queued are run before the worker ends. The
                // last to end fails what none of them could run (writes behind
                // a transaction still open), so that no awaiter waits forever.
                if (stopping) {
                    if (++workers_ended == connections.size()) {
                        left_behind.assign(writes.begin(), writes.end());
                        left_behind.insert(left_behind.end(), reads.begin(), reads.end());
                        writes.clear();
                        reads.clear();
                    }
                    break;
                }
                connection.idle = true;
                connection.wake.wait(lock);
                connection.idle = false;
            }
        }
        if (statement == nullptr) {  // stopping
            for (auto* stranded : left_behind) {
                stranded->error = closed_error();
                resume(stranded);
            }
            return;
        }
        if (batch.empty()) {
            process(connection, statement);
        } else {
            process_together(connection, batch);
        }
    }
}

// Ends the transaction's hold on the connection.
void Client::Pool::release(Connection& connection, Transaction* transaction, Transaction::State state) {
    std::lock_guard lock(mutex);
    if (transaction) transaction->state_ = state;
    connection.bound = false;
}

namespace {

std::exception_ptr ended_error(Transaction::State state) {
    return std::make_exception_ptr(Error(state == Transaction::State::committed ? "the transaction was committed"
                                                                                : "the transaction was rolled back"));
}

}  // namespace

void Client::Pool::process(Connection& connection, detail::Statement* statement) {
    if (statement->kind == detail::Statement::Kind::rollback) {
        // Queued by a transaction dropped uncommitted; nobody waits for it.
        connection.roll_back();
        release(connection, nullptr, Transaction::State::rolled_back);
        delete statement;
        return;
    }
    execute(connection, statement);
    resume(statement);
}

void Client::Pool::execute(Connection& connection, detail::Statement* statement) {
    using Kind = detail::Statement::Kind;
    auto* transaction = statement->transaction;

    if (transaction) {
        std::lock_guard lock(mutex);
        if (transaction->state_ != Transaction::State::open) statement->error = ended_error(transaction->state_);
    }

    if (!statement->error) {
        try {
            // A large read outside a transaction may be answered with the
            // result the same text and arguments had at the file's present
            // version; the version is read before the statement runs, so a
            // result kept under it holds every commit made before it.
            std::string key;
            std::optional<std::int64_t> version;
            if (transaction == nullptr && statement->kind == Kind::query && is_large(*statement)) {
                key = detail::reuse_key(statement->sql, statement->params);
                version = reused->version();
            }
            std::optional<Result> kept;
            if (version) kept = reused->find(key, *version);
            if (kept) {
                statement->result = std::move(*kept);
            } else {
                connection.wait_for_locks_until(statement->deadline);
                statement->result = Result(connection.run(statement->sql, statement->params));
                if (version && cost_of(statement->result) >= reused_cost && connection.read_only(statement->sql)) {
                    reused->keep(key, *version, statement->result);
                }
            }
            if (statement->kind == Kind::query && connection.read_only(statement->sql)) {
                if (!begins_with_select(statement->sql)) {
                    std::unique_lock lock(known_reads_mutex);
                    known_reads.insert(statement->sql);
                }
                note_cost(*statement);
            }
            if (statement->kind == Kind::begin) {
                std::lock_guard lock(mutex);
                connection.bound = true;
                statement->connection = &connection;
            } else if (statement->kind == Kind::commit) {
                release(connection, transaction, Transaction::State::committed);
            }
        } catch (...) {
            statement->error = std::current_exception();
            if (transaction) {
                // Nothing of a transaction with a failed statement stays.
                connection.roll_back();
                release(connection, transaction, Transaction::State::rolled_back);
            }
        }
    }
}

// Writes that queued up while the writer was busy commit together: one
// transaction, one pass over the log and one sync instead of one per write,
// which is what a write costs most. They are answered only once the commit is
// done. When any of them fails, nothing of the batch stays and each runs
// again alone, as it would have without company. The batch waits for a lock
// no longer than its earliest member may.
void Client::Pool::process_together(Connection& connection, const std::vector<detail::Statement*>& batch) {
    bool committed = false;
    std::vector<Result> results;
    results.reserve(batch.size());
    auto deadline = batch.front()->deadline;
    for (auto* statement : batch) deadline = std::min(deadline, statement->deadline);
    try {
        connection.wait_for_locks_until(deadline);
        connection.run("BEGIN IMMEDIATE", {});
        try {
            for (auto* statement : batch) results.emplace_back(connection.run(statement->sql, statement->params));
            // A commit that meets a lock leaves the transaction open: the
            // rollback below undoes it.
            connection.wait_for_locks_until(deadline);
            connection.run("COMMIT", {});
            committed = true;
        } catch (...) {
            connection.roll_back();
        }
    } catch (...) {
    }
    if (!committed) {
        for (auto* statement : batch) process(connection, statement);
        return;
    }
    // Each goes on on the loop it came from, all of one loop in one job.
    std::vector<Homecoming> homes;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->result = std::move(results[i]);
        const auto& home = batch[i]->home;
        auto found = std::find_if(homes.begin(), homes.end(), [&](const auto& entry) { return entry.home == home; });
        if (found == homes.end()) found = homes.insert(homes.end(), Homecoming{home, {}});
        found->statements.push_back(batch[i]);
    }
    send_home(std::move(homes));
}

void Client::Pool::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (auto& connection : connections) connection->wake.notify_one();
    }
    bool all_joined = true;
    for (auto& worker : workers) {
        if (!worker.joinable()) continue;
        // Released from a coroutine on one of the workers: that worker ends
        // by itself, and the pool lives on with it until then.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
            all_joined = false;
        } else {
            worker.join();
        }
    }
    // Closing every connection now, not when the process ends, lets SQLite
    // checkpoint its write-ahead log into the database file and remove it.
    for (auto& own : quick) {
        std::lock_guard use(own->use);  // a run under way ends first
        own->connection.reset();
    }
    if (reused) reused->close();
    if (all_joined) connections.clear();
}

// ---------------------------------------------------------------- the client

std::shared_ptr<Client> Client::open(const Settings& settings) {
    return std::shared_ptr<Client>(new Client(settings));
}

Client::Client(Settings settings) : settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {
    std::filesystem::path file(settings_.filename);
    if (file.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
    }
    // Every connection opens now, the one that reads the file's version
    // included: one opened later could find another file in the same place
    // (a copy restored while the service runs) and see what the others
    // never will.
    std::size_t count = std::max<std::size_t>(settings_.connections, 1);
    for (std::size_t i = 0; i < count; ++i) {
        pool_->connections.push_back(std::make_unique<Connection>(settings_.filename));
        pool_->connections.back()->refuse_commits_once_file_lost(pool_->file_lost);
    }
    for (std::size_t i = 0; i < settings_.quick_connections; ++i) {
        pool_->quick.push_back(std::make_unique<Pool::Quick>());
        pool_->quick.back()->connection = std::make_unique<Connection>(settings_.filename);
        pool_->quick.back()->connection->refuse_commits_once_file_lost(pool_->file_lost);
    }
    pool_->reused = std::make_unique<detail::ReusedResults>(settings_.filename);
    try {
        for (auto& connection : pool_->connections) {
            pool_->workers.emplace_back([pool = pool_, connection = connection.get()] { pool->work(*connection); });
        }
    } catch (...) {
        pool_->stop();
        throw;
    }
}

// Queued statements (the rollbacks of dropped transactions) run first.
Client::~Client() { pool_->stop(); }

void Client::close() { pool_->stop(); }

std::optional<std::size_t> Client::Pool::recent_cost(const detail::Statement& statement) {
    std::shared_lock lock(costs_mutex);
    auto found = costs.find(statement.sql);
    if (found == costs.end()) return std::nullopt;
    return found->second;
}

bool Client::Pool::is_quick(const detail::Statement& statement) {
    if (statement.transaction != nullptr || statement.kind != detail::Statement::Kind::query) return false;
    const auto cost = recent_cost(statement);
    return cost && *cost <= quick_cost;
}

bool Client::Pool::is_large(const detail::Statement& statement) {
    const auto cost = recent_cost(statement);
    return cost && *cost >= reused_cost;
}

void Client::Pool::note_cost(const detail::Statement& statement) {
    const std::size_t cost = cost_of(statement.result);
    {
        std::shared_lock lock(costs_mutex);
        auto found = costs.find(statement.sql);
        if (found != costs.end() && found->second == std::max(cost, found->second / 2)) return;
    }
    std::unique_lock lock(costs_mutex);
    auto& kept = costs[statement.sql];
    kept = std::max(cost, kept / 2);
}

std::unique_lock<std::mutex> Client::Pool::take_quick(Connection*& taken) {
    if (quick.empty()) return {};
    // Keyed by the pool's id, never its address, which a later pool may reuse.
    thread_local std::unordered_map<std::uint64_t, std::size_t> last_used;
    auto [hint, first] = last_used.try_emplace(id, 0);
    if (first) hint->second = next_quick++ % quick.size();
    for (std::size_t i = 0; i < quick.size(); ++i) {
        const std::size_t at = (hint->second + i) % quick.size();
        std::unique_lock use(quick[at]->use, std::try_to_lock);
        if (!use) continue;
        if (!quick[at]->connection) return {};  // closed: the queue tells why
        hint->second = at;
        taken = quick[at]->connection.get();
        return use;
    }
    return {};
}

bool Client::Pool::run_quick(detail::Statement* statement) {
    Connection* connection = nullptr;
    auto use = take_quick(connection);
    if (!use) return false;
    try {
        connection->wait_for_locks_until(statement->deadline);
        auto table = connection->run(statement->sql, statement->params, quick_cost);
        if (!table) {
            // Larger than it was: the workers run it, now and for a while.
            std::unique_lock lock(costs_mutex);
            costs[statement->sql] = quick_cost * 16;
            return false;
        }
        statement->result = Result(std::move(table));
        note_cost(*statement);
    } catch (...) {
        statement->error = std::current_exception();
    }
    return true;
}

// A statement that cannot write.
bool Client::Pool::is_read(const detail::Statement& statement) {
    if (statement.kind != detail::Statement::Kind::query) return false;
    if (begins_with_select(statement.sql)) return true;
    std::shared_lock lock(known_reads_mutex);
    return known_reads.count(statement.sql) != 0;
}

namespace {
thread_local std::shared_ptr<Home> thread_home;
}  // namespace

void set_home(std::shared_ptr<Home> home) { thread_home = std::move(home); }

bool Client::submit(detail::Statement* statement) {
    statement->deadline = std::chrono::steady_clock::now() + busy_timeout;
    statement->home = thread_home;
    // A quick read runs at once on the submitting thread, on a connection of
    // its own: handing it to a worker and its result back would cost more
    // than running it.
    if (pool_->is_quick(*statement) && pool_->run_quick(statement)) return false;
    std::lock_guard lock(pool_->mutex);
    if (pool_->stopping) {
        statement->error = closed_error();
        return false;
    }
    auto& connections = pool_->connections;
    auto wake = [](Connection& connection) {
        connection.idle = false;  // claimed: the next statement wakes another
        connection.wake.notify_one();
    };
    if (!pool_->is_read(*statement)) {
        pool_->writes.push_back(statement);
        if (connections.front()->idle && !connections.front()->bound) wake(*connections.front());
        return true;
    }
    pool_->reads.push_back(statement);
    for (std::size_t i = 1; i < connections.size(); ++i) {
        if (connections[i]->idle && !connections[i]->bound) {
            wake(*connections[i]);
            return true;
        }
    }
    if (connections.front()->idle && !connections.front()->bound && pool_->writes.empty()) {
        wake(*connections.front());
    }
    return true;
}

bool QueryAwaiter::await_suspend(std::coroutine_handle<> waiter) {
    statement_.waiter = waiter;
    statement_.transaction = transaction_.get();
    if (transaction_) return transaction_->submit(&statement_);
    return client_->submit(&statement_);
}

Result QueryAwaiter::await_resume() {
    if (statement_.error) std::rethrow_exception(statement_.error);
    return std::move(statement_.result);
}

bool BeginAwaiter::await_suspend(std::coroutine_handle<> waiter) {
    statement_.kind = detail::Statement::Kind::begin;
    statement_.sql = "BEGIN IMMEDIATE";
    statement_.waiter = waiter;
    return client_->submit(&statement_);
}

std::shared_ptr<Transaction> BeginAwaiter::await_resume() {
    if (statement_.error) std::rethrow_exception(statement_.error);
    return std::make_shared<Transaction>(client_, statement_.connection);
}

// ---------------------------------------------------------------- transactions

Transaction::Transaction(std::shared_ptr<Client> client, Connection* connection)
    : client_(std::move(client)), connection_(connection) {}

Transaction::~Transaction() {
    auto& pool = *client_->pool_;
    std::lock_guard lock(pool.mutex);
    if (state_ != State::open) return;
    state_ = State::rolled_back;
    // A closed client's workers are gone: closing the connection rolls back.
    if (pool.stopping) return;
    auto* rollback = new detail::Statement;
    rollback->kind = detail::Statement::Kind::rollback;
    connection_->own.push_back(rollback);
    connection_->wake.notify_one();
}

bool Transaction::submit(detail::Statement* statement) {
    statement->deadline = std::chrono::steady_clock::now() + Client::busy_timeout;
    auto& pool = *client_->pool_;
    {
        std::lock_guard lock(pool.mutex);
        if (pool.stopping) {
            statement->error = closed_error();
            return false;
        }
        if (state_ == State::open) {
            connection_->own.push_back(statement);
            connection_->wake.notify_one();
            return true;
        }
        statement->error = ended_error(state_);
    }
    return false;
}

bool Transaction::finished() const {
    std::lock_guard lock(client_->pool_->mutex);
    return state_ != State::open;
}

QueryAwaiter Transaction::commit() {
    detail::Statement statement;
    statement.kind = detail::Statement::Kind::commit;
    statement.sql = "COMMIT";
    return QueryAwaiter(client_, shared_from_this(), std::move(statement));
}

}  // namespace framework::db
