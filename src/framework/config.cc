/*
 * Config::load reads a JSON configuration file into a Config: a key left out keeps the value a
 * default-constructed Config holds, and a key given with the wrong type or range throws
 * ConfigError. Reader opens and parses the file, then gives typed lookups that pass over absent
 * keys and fail on present but wrong ones. Each failure message names the file and a key path such
 * as "db_clients[2].rdbms". The db_clients array is checked entry by entry, and the app object
 * fills the thread, size, timeout and log settings.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <json/json.h>

#include "framework/app.h"

namespace framework {

namespace {

// Reads one configuration file; every failure names the file and the key.
class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {}

    [[noreturn]] void fail(const std::string& problem) const {
        throw ConfigError("configuration file \"" + path_ + "\": " + problem);
    }

    Json::Value parse() const {
        std::error_code error;
        // The error_code overloads do not throw, and exists() answers false when the check itself
        // fails, so a path that cannot be examined is also reported as "no such file".
        if (!std::filesystem::exists(path_, error)) fail("no such file");
        if (std::filesystem::is_directory(path_, error)) fail("is a directory");
        std::ifstream in(path_, std::ios::binary);
        if (!in) fail("cannot be read");
        std::ostringstream text;
        text << in.rdbuf();
        // Only bad() counts as failure, because copying rdbuf() into the stream may set failbit on
        // an empty file without anything going wrong.
        if (in.bad()) fail("cannot be read");

        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        // With failIfExtra, anything after the top-level value is invalid JSON, not ignored.
        builder["failIfExtra"] = true;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string content = text.str();
        Json::Value root;
        std::string errors;
        if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors))
            fail("invalid JSON: " + one_line(errors));
        if (!root.isObject()) fail("the top level is not a JSON object");
        return root;
    }

    // A member that must be an object when present.
    const Json::Value* object(const Json::Value& parent, const char* key, const std::string& where) const {
        // A member that is absent gives null so the caller can skip the whole section; one that is
        // present but not an object fails.
        const Json::Value* value = member(parent, key);
        if (!value) return nullptr;
        if (!value->isObject()) fail(where + " is not an object");
        return value;
    }

    void text(const Json::Value& parent, const char* key, const std::string& where, std::string& target) const {
        const Json::Value* value = member(parent, key);
        if (!value) return;
        if (!value->isString()) fail(where + " is not a string");
        target = value->asString();
    }

    void count(const Json::Value& parent, const char* key, const std::string& where, std::size_t& target) const {
        const Json::Value* value = member(parent, key);
        if (!value) return;
        // Negative and fractional numbers fail here, as do strings of digits.
        if (!value->isUInt64()) fail(where + " is not a non-negative integer");
        target = static_cast<std::size_t>(value->asUInt64());
    }

    // A byte count: a number, or digits with an optional K, M or G (any case).
    void bytes(const Json::Value& parent, const char* key, const std::string& where, std::size_t& target) const {
        const Json::Value* value = member(parent, key);
        if (!value) return;
        // A plain number is taken as bytes with no unit.
        if (value->isUInt64()) {
            target = static_cast<std::size_t>(value->asUInt64());
            return;
        }
        if (!value->isString()) fail(where + " is neither a number of bytes nor a size such as \"1M\"");
        const std::string size = value->asString();
        std::size_t digits = 0;
        std::size_t result = 0;
        constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
        for (; digits < size.size() && std::isdigit(static_cast<unsigned char>(size[digits])); ++digits) {
            std::size_t digit = static_cast<std::size_t>(size[digits] - '0');
            // This is result * 10 + digit > limit rearranged so that it cannot overflow; the digit
            // loop stops at the first non-digit.
            if (result > (limit - digit) / 10) fail(where + " is too large");
            result = result * 10 + digit;
        }
        std::size_t unit = 1;
        // Exactly one character may follow the digits: "512K" gives digits 3, result 512, unit
        // 1024, so the target is 524288. "12" has digits equal to the size and keeps unit 1. Both
        // "1.5M" and "1KB" leave more than one character after the digits and fail, and so does ""
        // because it has no digits.
        if (digits + 1 == size.size()) {
            switch (std::toupper(static_cast<unsigned char>(size[digits]))) {
                case 'K': unit = std::size_t(1) << 10; break;
                case 'M': unit = std::size_t(1) << 20; break;
                case 'G': unit = std::size_t(1) << 30; break;
                default: unit = 0; break;
            }
        } else if (digits != size.size()) {
            unit = 0;
        }
        if (digits == 0 || unit == 0) fail(where + " is not a size such as \"512K\", \"1M\" or \"1G\": \"" + size + "\"");
        // The same overflow guard is applied to the multiplication by the unit.
        if (result > limit / unit) fail(where + " is too large");
        target = result * unit;
    }

private:
    static const Json::Value* member(const Json::Value& parent, const char* key) {
        return parent.find(key, key + std::char_traits<char>::length(key));
    }

    static std::string one_line(std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    std::string path_;
};

}  // namespace

Config Config::load(const std::string& path) {
    Reader reader(path);
    const Json::Value root = reader.parse();
    Config config;

    // When db_clients is absent, config.db_clients stays as default-constructed.
    if (root.isMember("db_clients")) {
        const Json::Value& clients = root["db_clients"];
        if (!clients.isArray()) reader.fail("db_clients is not an array");
        for (Json::ArrayIndex i = 0; i < clients.size(); ++i) {
            const std::string where = "db_clients[" + std::to_string(i) + "]";
            const Json::Value& entry = clients[i];
            if (!entry.isObject()) reader.fail(where + " is not an object");
            DbClient client;
            // Indexing a const Value with a missing key yields a null value, so an absent name
            // fails the same way as a non-string or empty one.
            if (!entry["name"].isString() || entry["name"].asString().empty())
                reader.fail(where + " has no string \"name\"");
            client.name = entry["name"].asString();
            reader.text(entry, "rdbms", where + ".rdbms", client.rdbms);
            // rdbms is lowercased before the check, so "SQLite3" is accepted. If the key is
            // absent, DbClient's default value is what gets compared.
            std::transform(client.rdbms.begin(), client.rdbms.end(), client.rdbms.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (client.rdbms != "sqlite3") reader.fail(where + ".rdbms \"" + client.rdbms + "\" is not supported");
            if (!entry["filename"].isString() || entry["filename"].asString().empty())
                reader.fail(where + " has no string \"filename\"");
            client.filename = entry["filename"].asString();
            reader.count(entry, "number_of_connections", where + ".number_of_connections",
                         client.number_of_connections);
            // Zero fails whether it was written in the file or is the default left by an absent
            // key.
            if (client.number_of_connections == 0) reader.fail(where + ".number_of_connections is 0");
            // Names are compared case-sensitively against the entries already accepted, so the
            // second entry with a given name is the one that fails.
            for (const auto& other : config.db_clients)
                if (other.name == client.name) reader.fail(where + " repeats the name \"" + client.name + "\"");
            config.db_clients.push_back(std::move(client));
        }
    }

    if (const Json::Value* app = reader.object(root, "app", "app")) {
        reader.count(*app, "number_of_threads", "app.number_of_threads", config.number_of_threads);
        reader.bytes(*app, "client_max_body_size", "app.client_max_body_size", config.client_max_body_size);
        reader.bytes(*app, "client_max_websocket_message_size", "app.client_max_websocket_message_size",
                     config.client_max_websocket_message_size);
        reader.bytes(*app, "client_max_websocket_queue_size", "app.client_max_websocket_queue_size",
                     config.client_max_websocket_queue_size);
        reader.bytes(*app, "client_max_total_queue_size", "app.client_max_total_queue_size",
                     config.client_max_total_queue_size);
        if (app->isMember("idle_connection_timeout")) {
            const Json::Value& timeout = (*app)["idle_connection_timeout"];
            // Zero is accepted; only negative or non-numeric values fail.
            if (!timeout.isNumeric() || timeout.asDouble() < 0)
                reader.fail("app.idle_connection_timeout is not a non-negative number of seconds");
            config.idle_connection_timeout = timeout.asDouble();
        }
        if (const Json::Value* log = reader.object(*app, "log", "app.log")) {
            reader.text(*log, "log_path", "app.log.log_path", config.log_path);
            reader.text(*log, "logfile_base_name", "app.log.logfile_base_name", config.logfile_base_name);
            reader.count(*log, "log_size_limit", "app.log.log_size_limit", config.log_size_limit);
            std::string level;
            reader.text(*log, "log_level", "app.log.log_level", level);
            // An absent or empty level keeps the default; otherwise parse_level both validates the
            // level and stores it.
            if (!level.empty() && !log::parse_level(level, config.log_level))
                reader.fail("app.log.log_level \"" + level +
                            "\" is not one of TRACE, DEBUG, INFO, WARN, ERROR, FATAL");
        }
    }
    return config;
}

}  // namespace framework
