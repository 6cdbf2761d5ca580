// Settings and registry readers on arbitrary bytes. Beyond not crashing: whatever a reader
// accepts must survive a write and a read unchanged, since the writers rewrite files users
// edited by hand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellumark/config.hpp"

namespace cfg = vellumark::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto config = cfg::parse_config(text)) {
        auto again = cfg::parse_config(cfg::config_text(*config));
        if (!again || *again != *config) std::abort();
    }
    if (auto sources = cfg::parse_sources(text)) {
        auto again = cfg::parse_sources(cfg::sources_text(*sources));
        if (!again || *again != *sources) std::abort();
    }
    return 0;
}
