// Browser mode's request handling on arbitrary requests. The first byte chooses which of Host,
// token and Origin are the right ones; the rest is split at "\n" into method, path, Host, Origin,
// token and body. A body naming a real command is left out, so no command ever runs. Checks: no
// crash, only the known statuses, and a command call without the session token is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http_bridge.hpp"
#include "vellumark/json_guard.hpp"

namespace {

using namespace vellumark::app;

constexpr std::uint16_t kPort = 40123;
const std::string kToken(64, 'a');

struct World {
    AppState state;
    CommandTable table{state};
    HttpBridge bridge{table, kToken, kPort};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World;
    if (size == 0) return 0;
    const unsigned flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> part;
    for (int i = 0; i < 5; ++i) {
        const auto nl = rest.find('\n');
        part.emplace_back(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }

    HttpRequest r;
    r.method = (flags & 1) ? "POST" : part[0];
    r.path = (flags & 2) ? "/api/invoke" : part[1];
    if (flags & 4) r.host = "127.0.0.1:" + std::to_string(kPort);
    else if (!part[2].empty()) r.host = part[2];
    if (flags & 8) r.origin = "http://" + r.host.value_or("");
    else if (flags & 16) r.origin = part[3];
    if (flags & 32) r.token = kToken;
    else if (!part[4].empty()) r.token = part[4];
    r.body = std::string(rest);

    const auto call = vellumark::json_guard::parse(r.body);
    if (call.is_object()) {
        const auto cmd = call.find("cmd");
        if (cmd != call.end() && cmd->is_string() &&
            world->table.has(cmd->get<std::string>()))
            return 0;
    }

    const HttpResponse res = world->bridge.handle(r);
    static const std::set<int> kKnown = {200, 400, 403, 404, 405, 413};
    if (!kKnown.contains(res.status)) std::abort();
    if (r.method == "POST" && r.path == "/api/invoke" && r.token != kToken && res.status == 200)
        std::abort();
    return 0;
}
