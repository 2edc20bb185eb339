// Constants shared by the service and batchlink. Internal linkage: every
// source file that includes this header has its own copy.
#pragma once

#include <string>

namespace vek {

// The local machine's WebSocket base address, without port; batchlink appends ":5555".
static const std::string ws_base_url = "ws://localhost";
// Root of the SQL folders, relative to the current directory.
static const std::string sql_root = "../share/sql";
// The local machine's HTTP base address, without port; batchlink appends ":5555".
static const std::string http_base_url = "http://localhost";

}  // namespace vek
