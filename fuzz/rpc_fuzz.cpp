// `vellumark rpc`'s line decoding and answering on arbitrary lines. HOME is an empty temporary
// folder, so no source is registered or active and every command that reads a source answers
// "No source configured" or "Source not found"; lines naming `setup_source` (the one command
// that scans the folder it is given) are left out, so nothing outside that folder is touched.
// Checks: no crash, exactly one line answered, and it is a JSON object holding either "result"
// or "error".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "rpc.hpp"

namespace {

struct World {
    World() {
        char tmpl[] = "/tmp/vellumark-rpc-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        ::setenv("HOME", tmpl, 1);
    }
    vellumark::app::AppState state;
    vellumark::app::CommandTable table{state};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World;
    std::string line(reinterpret_cast<const char*>(data), size);
    if (line.find("setup_source") != std::string::npos || line.find('\n') != std::string::npos)
        return 0;
    const std::string answer = vellumark::cli::rpc_answer(world->table, line);
    if (answer.find('\n') != std::string::npos) std::abort();
    const auto j = nlohmann::json::parse(answer, nullptr, false);
    if (!j.is_object() || j.size() != 1 || !(j.contains("result") || j.contains("error")))
        std::abort();
    return 0;
}
