// The relay's test of a WebSocket message: only what is JSON text goes on to
// the subscribers. Any message may arrive, of any size and bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string message(reinterpret_cast<const char*>(data), size);
    (void)vek::utils::json::readable(std::move(message));
    return 0;
}
