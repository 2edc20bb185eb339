// One batch program per test process: a Batchlink with its own listener on
// a free loopback port, a log folder of its own and two batches that record
// their runs, started once before the tests and stopped after them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "batchlink.h"

namespace harness {

inline const std::string first_path = "/batch/first";
inline const std::string second_path = "/batch/second";

// What a batch saw when it ran.
struct Run {
    Json::Value json;
    std::string text;
    std::string cookie;  // the stored request's "registerBatchHandler", or empty
};

// A batch of a test file's own, registered with the two above before the
// framework runs; call during static initialisation.
bool add_batch(const std::string& path, std::function<void()> fn);

vek::web::Batchlink& link();
unsigned short port();  // the batch program's own listener

// The runs of a batch so far.
std::vector<Run> runs(const std::string& path);
// A held batch records its run but leaves its busy flag set, as if it still ran.
void hold(const std::string& path, bool held);
// Returns once everything queued on the main loop so far has run.
void drain();
// Everything the batch program has logged so far.
std::string log_text();

// What the program's own "/websockets" endpoint saw of the batch channel.
struct Upgrade {
    std::string path;
    std::string topic;  // query parameter "websockets"
};
std::optional<Upgrade> channel_upgrade();
std::vector<std::string> channel_pings();

}  // namespace harness
