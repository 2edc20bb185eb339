// The body of a trigger sent to a batch program: tested as JSON text, read,
// then built into its arguments. The server answers 500 for a standard
// exception there; nothing else may escape.
#include <exception>
#include <string>
#include <tuple>

#include "format/batch/batchargs.h"
#include "utils/json.h"

void build_batch_trigger(const std::string& body) {
    if (!vek::utils::json::readable(body)) return;
    try {
        const vek::format::Batchargs args(vek::utils::json::read(body));
        (void)args.text;
    } catch (const std::exception&) {
    }
    try {
        const vek::format::Batchargs args{std::tuple<std::string>(body)};
        (void)args.json;
    } catch (const std::exception&) {
    }
}
