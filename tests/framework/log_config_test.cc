// The logger, the configuration file, view data and the view registry, and
// the report of exceptions that escape detached tasks.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/log.h"
#include "framework/task.h"
#include "framework/view.h"

namespace {

namespace fs = std::filesystem;
using framework::log::Level;

// Makes a uniquely named folder under the system temporary directory for one test and removes it
// with everything in it when the object goes out of scope.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp needs a pattern ending in six X characters, which it replaces in place; the
        // std::string gives it the writable buffer it requires.
        std::string pattern = (fs::temp_directory_path() / "fwcore-XXXXXX").string();
        // A null return means no folder was made, so the test errors out at once instead of
        // writing into an unknown place.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload is used so a removal failure cannot throw out of a destructor.
        fs::remove_all(path, ignored);
    }
};

// Binary mode keeps the bytes exactly as written. A file that cannot be opened yields no
// characters, so the result is an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// std::getline drops each newline, and a final newline adds no empty last line, so the count
// equals the number of records.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sends records to a fresh folder for the test and back to standard output
// afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The size limit is far above anything these tests write, so every record stays in the
        // single file test.log unless a test sets its own output.
        framework::log::set_output({folder.path.string(), "test", 100000000});
        // Trace is the lowest level, so nothing is filtered unless a test raises the level.
        framework::log::set_level(Level::trace);
    }
    void TearDown() override {
        // This runs before the folder member is destroyed, so the logger lets go of the file
        // before the folder is removed, and later tests without the fixture do not log into a
        // deleted folder.
        framework::log::set_output({});
        framework::log::set_level(Level::info);
    }
    // Records made under load may still wait in memory: flushed first.
    std::string logged() const {
        framework::log::flush();
        return read_text(folder.path / "test.log");
    }

    TempDir folder;
};

// Groups are 1 the date as eight digits, 2 to 4 hour, minute and second, 5 the thread id, 6 the
// level name, 7 the message, 8 the source file name without a directory, and 9 the source line.
const std::regex record_line(R"((\d{8}) (\d\d):(\d\d):(\d\d)\.\d{6} UTC (\d+) (TRACE|DEBUG|INFO|WARN|ERROR|FATAL) (.*) - ([^ /]+):(\d+))");

// Each call of the lambda bumps the counter, so a count of zero shows that the streamed operands
// of a filtered record are never evaluated.
TEST_F(LogTest, FilteredRecordEvaluatesNothingStreamedIntoIt) {
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return "costly";
    };
    framework::log::set_level(Level::warn);
    FW_LOG_DEBUG << costly();
    FW_LOG_INFO << costly();
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(logged(), "");

    FW_LOG_WARN << costly();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(lines_of(logged()).size(), 1u);
}

TEST_F(LogTest, RecordCarriesUtcTimeThreadLevelMessageFileAndLine) {
    // A local-time clock would be nine hours off here.
    const char* zone = ::getenv("TZ");
    std::string saved_zone = zone ? zone : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    // The record is made on the very next line, so this value must equal the line field the logger
    // writes.
    const int line = __LINE__ + 1;
    FW_LOG_INFO << "balance " << 42 << " ok";
    std::time_t now = std::time(nullptr);
    // The zone is restored before any assertion, because a failing ASSERT returns early and would
    // leave the changed zone for later tests.
    if (zone) ::setenv("TZ", saved_zone.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();

    const std::string text = logged();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(lines[0], fields, record_line)) << lines[0];
    // The thread field is the kernel thread id of the thread that logged, here the test's own
    // thread.
    EXPECT_EQ(fields[5], std::to_string(::gettid()));
    EXPECT_EQ(fields[6], "INFO");
    EXPECT_EQ(fields[7], "balance 42 ok");
    EXPECT_EQ(fields[8], "log_config_test.cc");
    EXPECT_EQ(fields[9], std::to_string(line));

    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &utc);
    int logged_minutes = std::stoi(fields[2]) * 60 + std::stoi(fields[3]);
    int now_minutes = utc.tm_hour * 60 + utc.tm_min;
    // Just after midnight the record may carry the previous date and a minute count near 1439, so
    // the date and minute checks are skipped when the current minute is 0.
    if (now_minutes != 0) {  // not across midnight
        EXPECT_EQ(fields[1], date);
        // The record was made before std::time was read, so its minute is the same as now or one
        // earlier. For example, a record at 10:59 read at 11:00 gives 660 − 659 = 1.
        EXPECT_LE(now_minutes - logged_minutes, 1);
        EXPECT_GE(now_minutes - logged_minutes, 0);
    }
}

TEST_F(LogTest, LevelsAreNamedAndFiltered) {
    framework::log::set_level(Level::debug);
    FW_LOG_TRACE << "t";
    FW_LOG_DEBUG << "d";
    FW_LOG_INFO << "i";
    FW_LOG_WARN << "w";
    FW_LOG_ERROR << "e";
    FW_LOG_FATAL << "f";
    std::vector<std::string> seen;
    for (const auto& line : lines_of(logged())) {
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(line, fields, record_line)) << line;
        seen.push_back(fields[6].str() + "=" + fields[7].str());
    }
    // At debug level only trace is dropped, and the other records appear in the order they were
    // made.
    EXPECT_EQ(seen, (std::vector<std::string>{"DEBUG=d", "INFO=i", "WARN=w", "ERROR=e", "FATAL=f"}));
}

TEST(LogLevel, ParsesNamesInAnyCase) {
    struct Case {
        std::string text;
        bool parsed;
        Level level;
    };
    const Case cases[] = {
        {"TRACE", true, Level::trace}, {"debug", true, Level::debug}, {"Info", true, Level::info},
        {"WARN", true, Level::warn},   {"error", true, Level::error}, {"FATAL", true, Level::fatal},
        {"WARNING", false, Level::info}, {"", false, Level::info},    {" INFO", false, Level::info},
    };
    // Every refused case expects Level::info, the value set before the call, so a failed parse
    // must leave the output untouched.
    for (const auto& c : cases) {
        Level level = Level::info;
        EXPECT_EQ(framework::log::parse_level(c.text, level), c.parsed) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    constexpr int threads = 8, records = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            // The 100 extra characters make each record long, so a line that two writers mixed
            // together would fail the full-line regex.
            for (int i = 0; i < records; ++i) FW_LOG_INFO << "writer " << t << " record " << i << std::string(100, 'x');
        });
    for (auto& writer : writers) writer.join();

    auto lines = lines_of(logged());
    // Eight writers times 200 records give 1600 lines, none lost or merged.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * records));
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, record_line)) << line;
}

TEST_F(LogTest, FileRollsBeforeItWouldPassTheSizeLimit) {
    constexpr std::size_t limit = 400;
    // An empty base name selects the default one that the file names below expect.
    framework::log::set_output({folder.path.string(), "", limit});  // default base name
    // The zero padding gives every message the same length, entry 00 through entry 19, so records
    // are equal in size.
    for (int i = 0; i < 20; ++i) FW_LOG_INFO << "entry " << (i < 10 ? "0" : "") << i;
    framework::log::flush();

    const std::regex rolled_name(R"(tallybrook\.\d{6}-\d{6}\.(\d+)\.log)");
    std::vector<std::pair<int, fs::path>> rolled;
    bool current = false;
    for (const auto& entry : fs::directory_iterator(folder.path)) {
        const std::string name = entry.path().filename().string();
        std::smatch match;
        if (name == "tallybrook.log")
            current = true;
        else if (std::regex_match(name, match, rolled_name))
            rolled.emplace_back(std::stoi(match[1]), entry.path());
        else if (name != "test.log")
            ADD_FAILURE() << "unexpected file " << name;
        // test.log was opened by SetUp and is exempt. Every other file, rolled or current, must
        // stay within the 400-byte limit.
        if (name != "test.log") EXPECT_LE(fs::file_size(entry.path()), limit) << name;
    }
    ASSERT_TRUE(current);
    ASSERT_GE(rolled.size(), 2u);
    // Pairs sort by their number first, so the rolled files are read in the order of their numeric
    // suffix.
    std::sort(rolled.begin(), rolled.end());

    // Nothing is lost: the rolled files in order, then the current one, hold
    // every record once.
    std::vector<std::string> messages;
    // The current file is appended after sorting, so it is read last whatever its number is.
    rolled.emplace_back(0, folder.path / "tallybrook.log");
    for (const auto& [number, path] : rolled)
        for (const auto& line : lines_of(read_text(path))) {
            std::smatch fields;
            ASSERT_TRUE(std::regex_match(line, fields, record_line)) << line;
            messages.push_back(fields[7]);
        }
    ASSERT_EQ(messages.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(messages[i], "entry " + std::string(i < 10 ? "0" : "") + std::to_string(i));
}

TEST_F(LogTest, UnwritableFolderThrowsAndKeepsThePreviousOutput) {
    // A regular file stands where the folder would go, so the logger cannot create the folder
    // beneath it.
    std::ofstream(folder.path / "plain") << "a file, not a folder";
    EXPECT_THROW(framework::log::set_output({(folder.path / "plain" / "logs").string(), "", 1000}), std::runtime_error);
    FW_LOG_INFO << "still here";
    // The record still reaches the folder set in SetUp, which shows that the failed call changed
    // nothing.
    EXPECT_NE(logged().find("still here"), std::string::npos);
}

TEST_F(LogTest, ExceptionEscapingADetachedTaskIsLoggedNotFatal) {
    // The unreachable co_return makes the lambda a coroutine, so the throw escapes from its body
    // and not from a plain function call.
    auto failing = []() -> framework::Task<void> {
        throw std::runtime_error("ledger unbalanced");
        co_return;
    };
    auto failing_oddly = []() -> framework::Task<void> {
        throw 7;
        co_return;
    };
    framework::spawn(failing());
    framework::spawn(failing_oddly());
    // Exactly two lines are expected below, so this call with a null argument adds no record.
    framework::detail::report_escaped_exception(nullptr);

    auto lines = lines_of(logged());
    ASSERT_EQ(lines.size(), 2u);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(lines[0], fields, record_line));
    EXPECT_EQ(fields[6], "ERROR");
    EXPECT_EQ(fields[7], "Unhandled exception in coroutine: ledger unbalanced");
    ASSERT_TRUE(std::regex_match(lines[1], fields, record_line));
    // A thrown value that is not a std::exception is reported as unknown exception.
    EXPECT_EQ(fields[7], "Unhandled exception in coroutine: unknown exception");
}

TEST_F(LogTest, ViewDataReadsMissingOrWrongTypesAsEmpty) {
    framework::ViewData data;
    data.set("title", std::string("Account items"));
    data.set("header", std::list<std::string>{"year", "name"});
    data.set("path", 5);  // not a string

    EXPECT_EQ(data.get<std::string>("title"), "Account items");
    EXPECT_EQ(data.get<std::list<std::string>>("header"), (std::list<std::string>{"year", "name"}));
    EXPECT_EQ(data.get<std::list<std::string>>("rows"), std::list<std::string>{});
    // A missing key reads as an empty value without logging anything.
    EXPECT_EQ(logged(), "");  // a missing key is no error

    // A key holding another type also reads as empty, but it logs one ERROR record.
    EXPECT_EQ(data.get<std::string>("path"), "");
    auto lines = lines_of(logged());
    ASSERT_EQ(lines.size(), 1u);
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(lines[0], fields, record_line)) << lines[0];
    EXPECT_EQ(fields[6], "ERROR");
    EXPECT_EQ(fields[7], "Bad type");
}

struct Salutation : framework::View {
    std::string render(const framework::ViewData& data) const override { return "hello " + data.get<std::string>("name"); }
};
struct Farewell : framework::View {
    std::string render(const framework::ViewData&) const override { return "bye"; }
};
// The registration is a namespace-scope object, so it runs before any test and the name can be
// found below.
framework::ViewRegistration<Salutation> salutation_registration{"Salutation"};

TEST(ViewRegistry, FindsViewsByNameAndLaterRegistrationWins) {
    auto salutation = framework::find_view("Salutation");
    ASSERT_NE(salutation, nullptr);
    framework::ViewData data;
    data.set("name", std::string("ledger"));
    EXPECT_EQ(salutation->render(data), "hello ledger");

    // Lookup uses the exact, case-sensitive name, with no suffix stripped and nothing matched for
    // an empty name.
    EXPECT_EQ(framework::find_view("Salutation.csp"), nullptr);
    EXPECT_EQ(framework::find_view("salutation"), nullptr);
    EXPECT_EQ(framework::find_view(""), nullptr);

    framework::register_view("Parting", std::make_shared<const Salutation>());
    // Registering the same name again replaces the earlier view.
    framework::register_view("Parting", std::make_shared<const Farewell>());
    EXPECT_EQ(framework::find_view("Parting")->render(data), "bye");
}

// Writes text as a configuration file and loads it.
framework::Config load_text(const TempDir& folder, const std::string& text) {
    const fs::path path = folder.path / "config.json";
    // The temporary stream is closed at the end of this statement, so the text is flushed before
    // load reads it. Every call overwrites the same file.
    std::ofstream(path) << text;
    return framework::Config::load(path.string());
}

TEST(Config, ReadsTheServiceLayout) {
    TempDir folder;
    // The text also shows that comments in both styles are accepted.
    auto config = load_text(folder, R"({
        /* listeners are set in code */
        "listeners": [{"address": "0.0.0.0", "port": 80}],
        "db_clients": [
            {"name": "tallybrook", "rdbms": "sqlite3", "filename": "../var/tallybrook.db",
             "number_of_connections": 4, "is_fast": false, "timeout": -1.0},
            {"name": "batch", "rdbms": "SQLite3", "filename": "../var/tallybrook.db"}
        ],
        "app": {
            "number_of_threads": 0,  // one per core
            "client_max_body_size": "2m",
            "client_max_websocket_message_size": "64K",
            "client_max_websocket_queue_size": "2M",
            "idle_connection_timeout": 1.5,
            "document_root": "./",
            "log": {"log_path": "../var/log", "logfile_base_name": "service",
                    "log_size_limit": 5000, "log_level": "debug"}
        },
        "plugins": []
    })");
    ASSERT_EQ(config.db_clients.size(), 2u);
    EXPECT_EQ(config.db_clients[0].name, "tallybrook");
    EXPECT_EQ(config.db_clients[0].rdbms, "sqlite3");
    EXPECT_EQ(config.db_clients[0].filename, "../var/tallybrook.db");
    EXPECT_EQ(config.db_clients[0].number_of_connections, 4u);
    EXPECT_EQ(config.db_clients[1].name, "batch");
    // The engine name is read without regard to case, so SQLite3 is stored as sqlite3.
    EXPECT_EQ(config.db_clients[1].rdbms, "sqlite3");
    // When number_of_connections is absent, the count is 1.
    EXPECT_EQ(config.db_clients[1].number_of_connections, 1u);
    EXPECT_EQ(config.number_of_threads, 0u);
    // Units are powers of 1024 and case-insensitive, so 2m gives 2 << 20 = 2,097,152 bytes.
    EXPECT_EQ(config.client_max_body_size, 2u << 20);
    EXPECT_EQ(config.client_max_websocket_message_size, 64u << 10);
    EXPECT_EQ(config.client_max_websocket_queue_size, 2u << 20);
    EXPECT_EQ(config.idle_connection_timeout, 1.5);
    EXPECT_EQ(config.log_path, "../var/log");
    EXPECT_EQ(config.logfile_base_name, "service");
    EXPECT_EQ(config.log_size_limit, 5000u);
    EXPECT_EQ(config.log_level, Level::debug);
}

TEST(Config, MissingKeysTakeTheDefaults) {
    TempDir folder;
    const framework::Config defaults;
    // The three texts have no app, an empty app, and an empty log section, and each must give the
    // same defaults.
    for (const std::string text : {"{}", R"({"app": {}})", R"({"db_clients": [], "app": {"log": {}}})"}) {
        auto config = load_text(folder, text);
        EXPECT_TRUE(config.db_clients.empty()) << text;
        EXPECT_EQ(config.number_of_threads, defaults.number_of_threads) << text;
        EXPECT_EQ(config.client_max_body_size, defaults.client_max_body_size) << text;
        EXPECT_EQ(config.client_max_websocket_message_size, 128u << 10) << text;
        EXPECT_EQ(config.client_max_websocket_queue_size, 4u << 20) << text;
        EXPECT_EQ(config.idle_connection_timeout, defaults.idle_connection_timeout) << text;
        EXPECT_EQ(config.log_path, "") << text;
        EXPECT_EQ(config.logfile_base_name, "") << text;
        EXPECT_EQ(config.log_size_limit, defaults.log_size_limit) << text;
        EXPECT_EQ(config.log_level, Level::info) << text;
    }
}

TEST(Config, BodySizeIsBytesOrASizeWithUnit) {
    struct Case {
        std::string value;  // JSON text
        std::size_t bytes;  // 0: refused
    };
    // A plain number or a quoted number is taken as bytes, and K, M or G in either case multiply
    // by 1024 to the first, second or third power. A quoted 512K gives 524,288. Two-letter units,
    // missing digits, fractions, spaces, negatives, booleans and overflowing values are refused.
    const Case cases[] = {
        {"1000", 1000},         {"\"1000\"", 1000},   {"\"512K\"", 512u << 10}, {"\"512k\"", 512u << 10},
        {"\"1M\"", 1u << 20},   {"\"1G\"", 1u << 30}, {"\"1g\"", 1u << 30},     {"\"1MB\"", 0},
        {"\"M\"", 0},           {"\"\"", 0},          {"\"1.5M\"", 0},          {"\" 1M\"", 0},
        {"-1", 0},              {"true", 0},          {"\"99999999999999999999K\"", 0},
    };
    TempDir folder;
    for (const auto& c : cases) {
        const std::string text = R"({"app": {"client_max_body_size": )" + c.value + "}}";
        if (c.bytes) {
            EXPECT_EQ(load_text(folder, text).client_max_body_size, c.bytes) << c.value;
        } else {
            try {
                load_text(folder, text);
                ADD_FAILURE() << c.value << " was accepted";
            } catch (const framework::ConfigError& error) {
                // The refusal names the key by its dotted path.
                EXPECT_NE(std::string(error.what()).find("app.client_max_body_size"), std::string::npos) << error.what();
            }
        }
    }
}

TEST(Config, RefusesBrokenFilesNamingFileAndProblem) {
    struct Case {
        std::string name;
        std::string text;     // written to config.json
        std::string problem;  // a part of the message
    };
    const Case cases[] = {
        {"bad JSON", R"({"app": )", "invalid JSON"},
        {"trailing text", R"({} {})", "invalid JSON"},
        {"top level not an object", R"([1, 2])", "not a JSON object"},
        {"db_clients not an array", R"({"db_clients": {"name": "x"}})", "db_clients is not an array"},
        {"client not an object", R"({"db_clients": ["tallybrook"]})", "db_clients[0] is not an object"},
        {"client without name", R"({"db_clients": [{"filename": "a.db"}]})", "db_clients[0] has no string \"name\""},
        {"name not a string", R"({"db_clients": [{"name": 3, "filename": "a.db"}]})", "db_clients[0] has no string \"name\""},
        {"client without file", R"({"db_clients": [{"name": "x"}]})", "db_clients[0] has no string \"filename\""},
        {"connections as string", R"({"db_clients": [{"name": "x", "filename": "a.db", "number_of_connections": "4"}]})",
         "db_clients[0].number_of_connections"},
        {"no connections", R"({"db_clients": [{"name": "x", "filename": "a.db", "number_of_connections": 0}]})",
         "db_clients[0].number_of_connections"},
        {"other engine", R"({"db_clients": [{"name": "x", "rdbms": "postgresql", "filename": "a.db"}]})",
         "db_clients[0].rdbms"},
        {"name repeated", R"({"db_clients": [{"name": "x", "filename": "a.db"}, {"name": "x", "filename": "b.db"}]})",
         "db_clients[1] repeats"},
        {"app not an object", R"({"app": 1})", "app is not an object"},
        {"threads as string", R"({"app": {"number_of_threads": "2"}})", "app.number_of_threads"},
        {"negative threads", R"({"app": {"number_of_threads": -2}})", "app.number_of_threads"},
        {"timeout as string", R"({"app": {"idle_connection_timeout": "60"}})", "app.idle_connection_timeout"},
        {"log not an object", R"({"app": {"log": "INFO"}})", "app.log is not an object"},
        {"unknown level", R"({"app": {"log": {"log_level": "LOUD"}}})", "app.log.log_level"},
        {"negative size limit", R"({"app": {"log": {"log_size_limit": -1}}})", "app.log.log_size_limit"},
        {"path not a string", R"({"app": {"log": {"log_path": 5}}})", "app.log.log_path"},
    };
    TempDir folder;
    const std::string path = (folder.path / "config.json").string();
    for (const auto& c : cases) {
        try {
            load_text(folder, c.text);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const framework::ConfigError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(path), std::string::npos) << c.name << ": " << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << c.name << ": " << message;
            // Each message must fit on one line.
            EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
        }
    }

    const std::string missing = (folder.path / "absent.json").string();
    try {
        framework::Config::load(missing);
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const framework::ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
    }
    // A path naming a folder is also refused with a ConfigError.
    EXPECT_THROW(framework::Config::load(folder.path.string()), framework::ConfigError);
}

}  // namespace
