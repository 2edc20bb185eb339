// Coroutine tasks: a lazy Task<T> that a coroutine can co_await, and a way to
// start a task detached from a queued function.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace framework {

template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
            if (auto next = done.promise().continuation) return next;
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& result) { value.emplace(std::forward<U>(result)); }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

// A lazily started coroutine. Awaiting it starts it; its result or exception
// is handed to the awaiting coroutine.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiting) noexcept {
        handle_.promise().continuation = waiting;
        return handle_;
    }
    T await_resume() { return handle_.promise().take(); }

private:
    Handle handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}

// Reports an exception that escaped a detached task; never rethrows.
void report_escaped_exception(std::exception_ptr error) noexcept;

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
    struct promise_type {
        Detached get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { report_escaped_exception(std::current_exception()); }
    };
};

inline Detached drive(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        report_escaped_exception(std::current_exception());
    }
}

// Keeps the coroutine lambda alive in this frame for as long as the coroutine
// it returns runs: a lambda's captures live in the lambda object, not in the
// frame of the coroutine it starts.
template <class Work>
Task<void> run_owned(Work work) {
    co_await work();
}

}  // namespace detail

// Starts a task now on the calling thread; it runs detached until it ends.
// An exception that escapes it is logged and never ends the process.
inline void spawn(Task<void> task) { detail::drive(std::move(task)); }

// Wraps a coroutine lambda (returning Task<void>) into a plain function that
// starts it when called, for queueing on an event loop.
template <class Work>
std::function<void()> coroutine_job(Work work) {
    return [work = std::move(work)]() mutable { spawn(detail::run_owned(std::move(work))); };
}

}  // namespace framework
