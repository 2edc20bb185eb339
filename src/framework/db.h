// Database clients on SQLite: awaitable statements with positional arguments,
// transactions bound to one connection, and results whose rows stay valid
// after the result is gone.
#pragma once

#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace framework::db {

// A failed statement or a row access error; what() is the database's own text.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
struct Table;  // the cells of one result, shared by its rows
}

// One cell read in place, for code that reads many cells in a row: it holds
// no reference to its result, so it is valid only while the result, or one of
// its rows, lives. Conversions as Field's below.
class CellRef {
public:
    CellRef(const detail::Table* table, std::size_t cell) : table_(table), cell_(cell) {}

    bool is_null() const;
    // An integer cell, read without its text.
    bool is_integer() const;
    std::int64_t integer() const;  // the integer of an integer cell
    // The text of any other cell (empty for NULL); digits() for an integer.
    std::string_view stored_text() const;

    template <class T>
    T as() const;

private:
    const detail::Table* table_;
    std::size_t cell_;
};

template <> std::string CellRef::as<std::string>() const;
template <> unsigned CellRef::as<unsigned>() const;
template <> int CellRef::as<int>() const;
template <> bool CellRef::as<bool>() const;
template <> unsigned short CellRef::as<unsigned short>() const;
template <> long long CellRef::as<long long>() const;

// The decimal digits of an integer, as SQLite writes them.
struct Digits {
    explicit Digits(std::int64_t value);
    std::string_view view() const { return {text.data(), size}; }
    std::array<char, 20> text;
    std::size_t size;
};

// One cell. Every non-NULL cell reads as its text; integers as their decimal
// digits. Integer cells are kept as numbers: converting one to a number gives
// what converting its digits gives, without the digits.
class Field {
public:
    Field(std::shared_ptr<const detail::Table> table, std::size_t cell) : table_(std::move(table)), cell_(cell) {}

    bool is_null() const;
    // Empty for NULL. The view of an integer's digits lives in this Field.
    std::string_view text() const;

    // NULL gives 0, empty text or false. unsigned: std::stoul narrowed;
    // int: std::stoi (both throw std::invalid_argument / std::out_of_range);
    // bool: true only for exactly "t" or "1"; unsigned short: what stream
    // extraction gives (0 when no number begins the text); std::string: the text.
    template <class T>
    T as() const {
        return CellRef(table_.get(), cell_).as<T>();
    }

private:
    std::shared_ptr<const detail::Table> table_;
    std::size_t cell_;
    mutable std::array<char, 20> digits_;
};

class Row {
public:
    Row(std::shared_ptr<const detail::Table> table, std::size_t row) : table_(std::move(table)), row_(row) {}

    std::size_t size() const;  // number of columns
    // By position; beyond the last column throws Error.
    Field operator[](std::size_t column) const;
    // Any integer position, so that row[0] does not read as a null name.
    template <class T>
        requires std::is_integral_v<T>
    Field operator[](T column) const {
        return (*this)[static_cast<std::size_t>(column)];
    }
    // By column name; throws Error("there is no column named " + name).
    Field operator[](const std::string& name) const;
    Field operator[](const char* name) const { return (*this)[std::string(name)]; }

    // The position of a column name; throws as the subscript by name does.
    std::size_t column(const std::string& name) const;
    // A cell read in place; beyond the last column throws as operator[].
    CellRef cell(std::size_t column) const;

private:
    std::shared_ptr<const detail::Table> table_;
    std::size_t row_;
};

// A row read in place, for code that reads every row of a result it holds:
// unlike Row it takes no share of the result, whose count every thread
// reading the same result would otherwise update for each row. Valid only
// while the result lives.
class RowRef {
public:
    RowRef(const detail::Table* table, std::size_t row) : table_(table), row_(row) {}
    // As Row::cell.
    CellRef cell(std::size_t column) const;

private:
    const detail::Table* table_;
    std::size_t row_;
};

class Result {
public:
    Result();
    explicit Result(std::shared_ptr<const detail::Table> table) : table_(std::move(table)) {}

    std::size_t size() const;  // number of rows
    bool empty() const { return size() == 0; }
    std::size_t columns() const;
    // The bytes of every text cell together: a measure of the answer's size.
    std::size_t text_bytes() const;
    // The bytes the result holds in memory, room not yet used included.
    std::size_t held_bytes() const;
    const std::string& column_name(std::size_t column) const;
    std::size_t affected_rows() const;
    Row operator[](std::size_t row) const { return Row(table_, row); }
    RowRef row_ref(std::size_t row) const { return RowRef(table_.get(), row); }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Row;
        iterator() = default;
        iterator(const Result* result, std::size_t row) : result_(result), row_(row) {}
        Row operator*() const { return (*result_)[row_]; }
        iterator& operator++() {
            ++row_;
            return *this;
        }
        iterator operator++(int) {
            auto before = *this;
            ++row_;
            return before;
        }
        bool operator==(const iterator& other) const { return row_ == other.row_; }

    private:
        const Result* result_ = nullptr;
        std::size_t row_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    std::shared_ptr<const detail::Table> table_;
};

// A bound argument: NULL, an integer, a real or a text.
using Param = std::variant<std::monostate, std::int64_t, double, std::string>;

inline Param to_param(std::nullptr_t) { return std::monostate{}; }
inline Param to_param(const std::string& text) { return text; }
inline Param to_param(std::string&& text) { return std::move(text); }
inline Param to_param(std::string_view text) { return std::string(text); }
inline Param to_param(const char* text) { return std::string(text); }
inline Param to_param(double number) { return number; }
// Every integer type, bool included, is bound as an integer with its own value
// (an unsigned of 4294967295 stays 4294967295).
template <class T>
    requires std::is_integral_v<std::remove_cvref_t<T>>
Param to_param(T number) {
    return static_cast<std::int64_t>(number);
}

class Connection;  // one SQLite connection with its worker thread
class Client;
class Transaction;

// The event loop a thread runs. A write submitted from that thread which
// shares a commit with others goes on there once committed, rather than on
// the writer's thread: the writer can begin the next commit at once, and
// what the coroutine made is freed on the thread that made it.
class Home {
public:
    virtual ~Home() = default;
    // Queues job on the loop; false when the loop no longer runs.
    virtual bool queue(std::function<void()> job) = 0;
};

// Sets the calling thread's loop (null: none); the statements it submits
// from then on carry it, and keep it for as long as they live.
void set_home(std::shared_ptr<Home> home);

namespace detail {

// One statement on its way to a connection and back.
struct Statement {
    enum class Kind { query, begin, commit, rollback };
    Kind kind = Kind::query;
    std::string sql;
    std::vector<Param> params;
    std::coroutine_handle<> waiter;  // resumed when done (see QueryAwaiter)
    Result result;
    Transaction* transaction = nullptr;  // the transaction it runs in, if any
    std::shared_ptr<Home> home;          // the submitting thread's loop, if any
    Connection* connection = nullptr;    // begin: the connection now bound
    // Stamped when submitted: past it, a statement no longer waits for a
    // lock another program holds.
    std::chrono::steady_clock::time_point deadline;
    std::exception_ptr error;
};

// A query statement with its arguments bound by position.
template <class... Args>
Statement make_statement(std::string sql, Args&&... args) {
    Statement statement;
    statement.sql = std::move(sql);
    statement.params.reserve(sizeof...(Args));
    (statement.params.push_back(to_param(std::forward<Args>(args))), ...);
    return statement;
}

}  // namespace detail

// co_await yields the Result, or throws Error. The coroutine goes on on the
// worker thread that ran the statement; a write that shared a commit, on the
// loop of the thread that submitted it (see Home), when that thread has one.
class QueryAwaiter {
public:
    QueryAwaiter(std::shared_ptr<Client> client, std::shared_ptr<Transaction> transaction, detail::Statement statement)
        : client_(std::move(client)), transaction_(std::move(transaction)), statement_(std::move(statement)) {}

    bool await_ready() const noexcept { return false; }
    // false when the statement failed before reaching a connection (its
    // transaction had already ended); the coroutine then goes on at once.
    bool await_suspend(std::coroutine_handle<> waiter);
    Result await_resume();

private:
    std::shared_ptr<Client> client_;
    std::shared_ptr<Transaction> transaction_;
    detail::Statement statement_;
};

// co_await yields a transaction bound to one connection (BEGIN IMMEDIATE).
class BeginAwaiter {
public:
    explicit BeginAwaiter(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter);
    std::shared_ptr<Transaction> await_resume();

private:
    std::shared_ptr<Client> client_;
    detail::Statement statement_;
};

// A client on one SQLite file with a fixed number of connections, each used
// by one worker thread at a time (WAL mode, every commit synced). A statement
// waits for a lock held elsewhere at most busy_timeout after it was
// submitted, then fails with SQLite's "database is locked". Once a commit
// finds that the file at the path is no longer the one the client opened
// (deleted or replaced while open), it and every write after it fail before
// anything is written; reads go on, on the file opened.
class Client : public std::enable_shared_from_this<Client> {
public:
    static constexpr std::chrono::milliseconds busy_timeout{5000};

    struct Settings {
        std::string name;
        std::string filename;
        std::size_t connections = 1;
        // Beside them, connections on which a read whose results have been
        // small of late runs at once on the thread that submits it: about
        // one for each thread that submits reads.
        std::size_t quick_connections = 1;
    };
    // Opens every connection; throws Error when the file cannot be opened.
    static std::shared_ptr<Client> open(const Settings& settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& name() const { return settings_.name; }

    template <class... Args>
    QueryAwaiter execute(std::string sql, Args&&... args) {
        return QueryAwaiter(shared_from_this(), nullptr,
                            detail::make_statement(std::move(sql), std::forward<Args>(args)...));
    }

    BeginAwaiter begin() { return BeginAwaiter(shared_from_this()); }

    // Runs what is queued, then stops the workers and waits for them (unless
    // called on one of them). What can no longer run (writes queued behind a
    // transaction still open), and statements awaited after that, throw
    // Error("the database client is closed").
    void close();

    // Hands a statement to the connections; false (with the statement's
    // error set) once the client is closed. Internal to the awaiters.
    bool submit(detail::Statement* statement);

private:
    explicit Client(Settings settings);
    friend class Transaction;

    Settings settings_;
    // Shared with the worker threads: the last of them to end may outlive
    // the client when the client is released on a worker thread.
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

// Statements awaited through a transaction run on its connection. Dropping it
// uncommitted, or a statement that throws, rolls it back.
class Transaction : public std::enable_shared_from_this<Transaction> {
public:
    Transaction(std::shared_ptr<Client> client, Connection* connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    template <class... Args>
    QueryAwaiter execute(std::string sql, Args&&... args) {
        return QueryAwaiter(client_, shared_from_this(),
                            detail::make_statement(std::move(sql), std::forward<Args>(args)...));
    }

    // Commits; throws Error when the commit fails or the transaction already
    // ended (rolled back after a failed statement).
    QueryAwaiter commit();

    // Internal to the awaiters and the pool.
    enum class State { open, committed, rolled_back };
    // Queues a statement on the transaction's connection; false (with the
    // statement's error set) when the transaction has already ended.
    bool submit(detail::Statement* statement);
    Connection* connection() const { return connection_; }
    bool finished() const;

private:
    friend struct Client::Pool;
    std::shared_ptr<Client> client_;
    Connection* connection_;
    State state_ = State::open;  // guarded by the pool's mutex
};

}  // namespace framework::db
