// The layer under the same load as bare_server: "/null" answers from the
// handler, "/db" from a coroutine on the main loop that runs one statement.
// Usage: layer_server PORT THREADS
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/app.h"
#include "framework/task.h"

using namespace framework;

int main(int argc, char** argv) {
    auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 8081);
    std::size_t threads = argc > 2 ? std::atoi(argv[2]) : 1;
    auto database = std::filesystem::temp_directory_path() / ("layer-bench-" + std::to_string(::getpid()) + ".db");

    Config config;
    config.number_of_threads = threads;
    config.log_level = log::Level::warn;
    config.db_clients.push_back({"bench", "sqlite3", database.string(), 1});
    auto& app = App::instance();
    app.apply(config).add_listener("127.0.0.1", port);

    app.add_route("/null", Method::get,
                  [](const RequestPtr&, Callback&& callback) { callback(Response::json(Json::Value())); });
    app.add_route("/db", Method::get, [](const RequestPtr&, Callback&& callback) {
        App::instance().main_loop().queue(coroutine_job([callback = std::move(callback)]() -> Task<> {
            auto result = co_await App::instance().db("bench")->execute("SELECT 1 AS one");
            Json::Value answer;
            answer["one"] = result[0]["one"].as<int>();
            callback(Response::json(answer));
        }));
    });

    app.run();
    std::filesystem::remove(database);
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
}
