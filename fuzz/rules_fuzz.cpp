// Skip, role and extension rules on arbitrary path texts. The input is split at "\n" into a
// path, then exclude patterns up to an empty line, then include patterns (absent when there is
// no second empty line). Checks: no crash, the role is always one of the nine, the extension is
// "", "." alone or "." + text without another ".", and lower-casing it again changes nothing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vellumark/providers.hpp"

namespace pv = vellumark::providers;

namespace {

constexpr std::array<std::string_view, 9> kRoles = {
    pv::kRoleCode, pv::kRoleConfig, pv::kRoleDoc,      pv::kRoleTest,    pv::kRoleData,
    pv::kRoleStyle, pv::kRoleDocument, pv::kRoleTemplate, pv::kRoleOther};

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find(sep, at);
        out.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return out;
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lines = split(input, '\n');
    const std::string& path = lines[0];
    const auto components = split(path, '/');

    std::set<std::string> exclude;
    std::optional<std::set<std::string>> include;
    std::size_t i = 1;
    for (; i < lines.size() && !lines[i].empty(); ++i) exclude.insert(lines[i]);
    if (i < lines.size()) {
        include.emplace();
        for (++i; i < lines.size(); ++i) include->insert(lines[i]);
    }

    const std::string extension = pv::extension_of(components.back());
    if (!extension.empty()) {
        if (extension[0] != '.' || extension.find('.', 1) != std::string::npos) std::abort();
        if (pv::extension_of("x" + extension) != extension) std::abort();
    }

    const bool skipped_plain = pv::should_skip(components, extension, std::nullopt, std::nullopt);
    const bool skipped = pv::should_skip(components, extension, exclude, include);
    // Patterns only ever take files away.
    if (skipped_plain && !skipped) std::abort();

    const std::string role = pv::classify_role(path, extension);
    if (std::find(kRoles.begin(), kRoles.end(), role) == kRoles.end()) std::abort();
    return 0;
}
