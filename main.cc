// TallybrookService: runs in its own folder so that the configuration and the
// SQL folders are found beside it, wherever it is started from.
#include <exception>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <malloc.h>

#include "framework/app.h"

namespace {

constexpr const char* config_file = "../share/config/tallybrook/config.json";

// The folder the executable really is in, however it was started (a bare
// name found through PATH, a link placed elsewhere); argv[0] when the system
// cannot tell.
std::filesystem::path program_folder(const char* argv0) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && executable.is_absolute()) return executable.parent_path();
    return std::filesystem::absolute(argv0 != nullptr ? argv0 : "").parent_path();
}

// Every controller takes one of these clients by name; without both the
// service would fail on its first request instead of at start.
bool has_client(const framework::Config& config, const std::string& name) {
    for (const auto& client : config.db_clients) {
        if (client.name == name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Listings build answers of up to a few megabytes on the database
    // threads. Mapping and unmapping each (the allocator's default above a
    // threshold it moves) made every such answer fault its pages in again and
    // stop the other threads for the unmapping: the profile showed that
    // costing more than writing the answer. So they stay in the allocator's
    // heaps; four heaps, each giving back what lies free at its top beyond
    // 8 MiB, keep the memory left after a burst of them small.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_ARENA_MAX, 4);
    try {
        std::filesystem::current_path(program_folder(argc > 0 ? argv[0] : nullptr));
        // The directory as the system now reports it, not the path it was
        // reached by ("./bin/." and the like).
        std::cout << "カレントディレクトリを以下に変更しました: " << std::filesystem::current_path() << std::endl;
    } catch (const std::filesystem::filesystem_error& error) {
        std::cerr << "エラー: " << error.what() << std::endl;
    }

    try {
        std::cout << "Current path: " << std::filesystem::current_path().string() << std::endl;

        auto& app = framework::App::instance();
        try {
            app.add_listener("0.0.0.0", 5555).load_config_file(config_file);
        } catch (const framework::ConfigError& error) {
            std::cerr << error.what() << std::endl;
            return 1;
        }
        for (const char* name : {"tallybrook", "batch"}) {
            if (!has_client(app.config(), name)) {
                std::cerr << "The configuration " << config_file << " defines no database client \"" << name
                          << "\"." << std::endl;
                return 1;
            }
        }

        app.run();
    } catch (const std::exception& error) {
        // A controller that cannot load its SQL folder, or a listener that
        // cannot be opened: stop with a failure status.
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 0;
}
