#include "framework/app.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>

#include "framework/server.h"
#include "framework/websocket.h"

namespace framework {

namespace asio = boost::asio;

namespace {

void report(const char* where) {
    try {
        throw;
    } catch (const std::exception& e) {
        FW_LOG_ERROR << "Unhandled exception in " << where << ", what(): " << e.what();
    } catch (...) {
        FW_LOG_ERROR << "Unhandled exception in " << where;
    }
}

// Factories registered during static initialisation, before App exists.
std::vector<std::function<void()>>& startup_factories() {
    static std::vector<std::function<void()>> factories;
    return factories;
}

// How long a stop waits for the answers under way before it cuts them off.
constexpr auto stop_grace = std::chrono::seconds(5);

// Runs the loop until it is stopped; an exception that escapes a handler is
// reported and the loop goes on.
void run_until_stopped(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            report("the main loop");
        }
    }
}

// Every connection holds a descriptor: the server may hold as many as the
// system lets this process have, not only the lower soft limit a shell sets.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) FW_LOG_WARN << "cannot raise the limit of open files";
}

class MainLoop final : public EventLoop {
public:
    explicit MainLoop(asio::io_context& context) : context_(context) {}

    void queue(std::function<void()> work) override {
        asio::post(context_, [work = std::move(work)] { run_guarded(work); });
    }

    void run_after(std::chrono::duration<double> delay, std::function<void()> work) override {
        if (delay.count() <= 0) {
            queue(std::move(work));
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(
            context_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
        timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& error) {
            if (!error) run_guarded(work);
        });
    }

    bool in_loop_thread() const override { return std::this_thread::get_id() == thread_.load(); }

    void set_thread(std::thread::id id) { thread_.store(id); }
    asio::io_context& context() { return context_; }

private:
    static void run_guarded(const std::function<void()>& work) {
        try {
            work();
        } catch (...) {
            report("a function queued on the main loop");
        }
    }

    asio::io_context& context_;
    std::atomic<std::thread::id> thread_{};
};

}  // namespace

asio::io_context& detail::main_context() {
    return static_cast<MainLoop&>(App::instance().main_loop()).context();
}

struct App::Impl {
    Impl() : main_loop(context) {}

    Config config;
    std::vector<std::pair<std::string, unsigned short>> listeners;
    detail::Router router;
    std::map<std::string, std::shared_ptr<db::Client>> databases;
    std::vector<std::function<void()>> on_started;

    asio::io_context context{1};
    MainLoop main_loop;
    std::unique_ptr<detail::Server> server;
    std::atomic<bool> running{false};
    mutable std::mutex ports_mutex;
    std::vector<unsigned short> ports;
};

App::App() : impl_(std::make_unique<Impl>()) {}

App::~App() = default;

App& App::instance() {
    // Never destroyed: database and loop threads may still reach it while
    // the process exits.
    static App* app = new App();
    return *app;
}

App& App::add_listener(const std::string& address, unsigned short port) {
    impl_->listeners.emplace_back(address, port);
    return *this;
}

App& App::load_config_file(const std::string& path) { return apply(Config::load(path)); }

App& App::apply(const Config& config) {
    impl_->config = config;
    return *this;
}

App& App::set_threads(std::size_t count) {
    impl_->config.number_of_threads = count;
    return *this;
}

App& App::set_log_output(const log::FileSettings& settings) {
    impl_->config.log_path = settings.folder;
    impl_->config.logfile_base_name = settings.base_name;
    impl_->config.log_size_limit = settings.size_limit;
    return *this;
}

App& App::set_log_level(log::Level level) {
    impl_->config.log_level = level;
    return *this;
}

App& App::add_route(const std::string& path, Method method, Handler handler, std::string) {
    impl_->router.add(path, method, std::move(handler));
    return *this;
}

App& App::add_route_any_method(const std::string& path, Handler handler, std::string) {
    impl_->router.add_any_method(path, std::move(handler));
    return *this;
}

App& App::add_websocket(const std::string& path, std::shared_ptr<WebSocketController> controller) {
    impl_->router.add_websocket(path, std::move(controller));
    return *this;
}

void App::run() {
    auto& impl = *impl_;
    const Config& config = impl.config;
    impl.main_loop.set_thread(std::this_thread::get_id());

    // Caught before anything opens, and until run() returns: a stop asked for
    // while starting runs as soon as the main loop runs; a second one cuts
    // the wait for the answers under way short.
    asio::signal_set signals(impl.context, SIGINT, SIGTERM);
    std::function<void()> wait_for_signal = [&] {
        signals.async_wait([&](const boost::system::error_code& error, int) {
            if (error) return;
            quit();
            wait_for_signal();
        });
    };
    wait_for_signal();

    // What is open when start-up fails is closed, so that no database is
    // left with its write-ahead log.
    auto close_all = [&] {
        if (impl.server) impl.server->stop();
        // No statement may finish, and resume its coroutine, while the process exits.
        for (auto& [name, database] : impl.databases) database->close();
    };
    try {
        log::set_level(config.log_level);
        log::set_output({config.log_path, config.logfile_base_name, config.log_size_limit});
        raise_open_file_limit();

        for (const auto& client : config.db_clients) {
            if (client.rdbms != "sqlite3")
                throw ConfigError("database client " + client.name + ": unsupported rdbms " + client.rdbms);
            // A quick connection for each I/O thread and the main loop, the
            // threads that begin the statements of requests.
            impl.databases[client.name] = db::Client::open({client.name, client.filename,
                                                            client.number_of_connections,
                                                            detail::io_thread_count(config.number_of_threads) + 1});
        }

        for (const auto& factory : startup_factories()) factory();

        impl.server = std::make_unique<detail::Server>(
            impl.router, detail::ServerSettings{config.number_of_threads, config.client_max_body_size,
                                                config.idle_connection_timeout,
                                                config.client_max_websocket_message_size,
                                                config.client_max_websocket_queue_size,
                                                config.client_max_total_queue_size});
        for (const auto& [address, port] : impl.listeners) impl.server->listen(address, port);
        impl.server->start();
    } catch (...) {
        close_all();
        throw;
    }
    {
        std::lock_guard lock(impl.ports_mutex);
        impl.ports = impl.server->ports();
    }
    impl.running = true;

    for (auto& work : impl.on_started) impl.main_loop.queue(std::move(work));
    impl.on_started.clear();

    auto guard = asio::make_work_guard(impl.context);
    run_until_stopped(impl.context);
    impl.running = false;

    // The answers under way need the main loop and the database clients:
    // both keep running until the server has written them, or the grace has
    // passed, or quit() is called again.
    impl.context.restart();
    impl.server->shutdown(stop_grace, [this] { quit(); });
    run_until_stopped(impl.context);
    close_all();
}

void App::quit() { impl_->context.stop(); }

bool App::running() const { return impl_->running; }

EventLoop& App::main_loop() { return impl_->main_loop; }

std::shared_ptr<db::Client> App::db(const std::string& name) const {
    auto found = impl_->databases.find(name);
    if (found == impl_->databases.end()) throw std::out_of_range("no database client named " + name);
    return found->second;
}

bool App::has_db(const std::string& name) const { return impl_->databases.count(name) != 0; }

const Config& App::config() const { return impl_->config; }

void App::on_started(std::function<void()> work) {
    if (impl_->running) {
        impl_->main_loop.queue(std::move(work));
    } else {
        impl_->on_started.push_back(std::move(work));
    }
}

void App::register_startup(std::function<void()> factory) { startup_factories().push_back(std::move(factory)); }

std::vector<unsigned short> App::listening_ports() const {
    std::lock_guard lock(impl_->ports_mutex);
    return impl_->ports;
}

}  // namespace framework
