// The application: configuration, main loop and I/O loops, listeners, routes,
// controllers and database clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/db.h"
#include "framework/http.h"
#include "framework/log.h"

namespace framework {

class WebSocketController;

// A loop that runs queued functions one at a time, in queueing order, on its
// own thread. queue() never runs the function inline.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual void queue(std::function<void()> work) = 0;
    // Runs work once on the loop after delay (at once for zero or less).
    virtual void run_after(std::chrono::duration<double> delay, std::function<void()> work) = 0;
    virtual bool in_loop_thread() const = 0;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings read from a configuration file (JSON); unknown keys are
// ignored.
struct Config {
    struct DbClient {
        std::string name;
        std::string rdbms = "sqlite3";
        std::string filename;
        std::size_t number_of_connections = 1;
    };
    std::vector<DbClient> db_clients;             // "db_clients"
    std::size_t number_of_threads = 1;            // "app.number_of_threads"; 0: one per core
    std::string log_path;                         // "app.log.log_path"; empty: standard output
    std::string logfile_base_name;                // "app.log.logfile_base_name"
    std::size_t log_size_limit = 100000000;       // "app.log.log_size_limit"
    log::Level log_level = log::Level::info;      // "app.log.log_level"
    std::size_t client_max_body_size = 1 << 20;   // "app.client_max_body_size": a number or "512K", "1M", "1G"
    double idle_connection_timeout = 60;          // "app.idle_connection_timeout", seconds
    std::size_t client_max_websocket_message_size = 128 * 1024;  // "app.client_max_websocket_message_size", as above
    // What may wait to be sent on one WebSocket; a connection whose peer lets
    // more pile up is closed.
    std::size_t client_max_websocket_queue_size = 4 << 20;  // "app.client_max_websocket_queue_size", as above
    // Bytes of large answers and WebSocket texts that may wait to be sent to
    // all clients together; 0: no limit.
    std::size_t client_max_total_queue_size = 256 << 20;  // "app.client_max_total_queue_size", as above

    // Throws ConfigError naming the file and what is wrong.
    static Config load(const std::string& path);
};

class App {
public:
    static App& instance();

    // Plain HTTP listener on address:port, opened by run().
    App& add_listener(const std::string& address, unsigned short port);
    // Loads and applies a configuration file; throws ConfigError.
    App& load_config_file(const std::string& path);
    App& apply(const Config& config);
    App& set_threads(std::size_t count);
    App& set_log_output(const log::FileSettings& settings);
    App& set_log_level(log::Level level);

    // Routes by exact absolute path; one method per route, several routes per
    // path. An unknown path answers 404, a known path with another method 405.
    App& add_route(const std::string& path, Method method, Handler handler, std::string name = {});
    // A route that takes every method.
    App& add_route_any_method(const std::string& path, Handler handler, std::string name = {});
    // A WebSocket endpoint upgraded from GET on path.
    App& add_websocket(const std::string& path, std::shared_ptr<WebSocketController> controller);

    // Opens the database clients, creates the registered controllers on this
    // thread (an exception from a constructor leaves run()), opens the
    // listeners, then runs the main loop here until quit() or SIGINT/SIGTERM,
    // caught from the start of run(). Then it stops cleanly: no connection is
    // accepted, idle ones and WebSockets are closed, and the requests already
    // read are answered and written (for a few seconds at most) while the main
    // loop and the database clients still run; then the I/O loops stop and
    // the database clients close. Throws std::runtime_error when a listener
    // cannot be opened.
    void run();
    // Asks run() to stop, as above; called again while run() waits for the
    // answers under way, it ends that wait. Callable from any thread.
    void quit();
    bool running() const;
    // The ports the listeners are bound to, once run() has opened them (a
    // listener on port 0 gets one from the system).
    std::vector<unsigned short> listening_ports() const;

    EventLoop& main_loop();
    // The client of that name; throws std::out_of_range when there is none.
    std::shared_ptr<db::Client> db(const std::string& name) const;
    bool has_db(const std::string& name) const;
    const Config& config() const;

    // Called once on the main loop after run() has started serving.
    void on_started(std::function<void()> work);

    // Registers a factory run by run() before requests are served.
    static void register_startup(std::function<void()> factory);

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

private:
    App();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One route of a controller's table.
template <class C>
struct Route {
    std::string path;
    Method method;
    void (C::*handler)(const RequestPtr&, Callback&&) const;
    std::string name;  // the handler's qualified name, "Class::handler"
};

// Registers controller C during static initialisation: its route table
// (static std::vector<Route<C>> routes()) is installed at once, and its single
// instance is created by App::run() before requests are served.
//   static framework::ControllerRegistration<MyController> registration;
template <class C>
struct ControllerRegistration {
    ControllerRegistration() {
        auto instance = std::make_shared<std::shared_ptr<const C>>();
        for (auto& route : C::routes()) {
            auto handler = route.handler;
            App::instance().add_route(
                route.path, route.method,
                [instance, handler](const RequestPtr& request, Callback&& callback) {
                    ((**instance).*handler)(request, std::move(callback));
                },
                route.name);
        }
        App::register_startup([instance] { *instance = std::make_shared<const C>(); });
    }
};

// Registers WebSocket controller C on path during static initialisation; the
// instance is created by App::run() before requests are served. C is complete
// where this is used, so app.h needs only the declaration of its base.
//   static framework::WebSocketRegistration<Relay> registration{"/relay"};
template <class C>
struct WebSocketRegistration {
    explicit WebSocketRegistration(std::string path) {
        App::register_startup([path = std::move(path)] {
            App::instance().add_websocket(path, std::make_shared<C>());
        });
    }
};

}  // namespace framework
