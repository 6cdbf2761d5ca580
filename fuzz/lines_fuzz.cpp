// Line counting: the whole-content count and the streamed count must agree wherever the
// blocks split the content. The first input byte picks the extension, the next ones the block
// sizes; the rest is the content.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellumark/providers.hpp"

namespace pv = vellumark::providers;

namespace {
constexpr std::array<std::string_view, 4> kExtensions = {".py", ".md", ".png", ""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto extension = kExtensions[data[0] % kExtensions.size()];
    const std::size_t splits = std::min<std::size_t>(data[1] % 8, size - 2);
    const std::uint8_t* sizes = data + 2;
    const std::string_view content(reinterpret_cast<const char*>(data + 2 + splits),
                                   size - 2 - splits);

    const auto whole = pv::count_lines(content, extension);
    if (whole.has_value() != pv::is_counted_extension(extension)) std::abort();
    if (!whole) return 0;

    pv::LineCounter counter;
    std::size_t at = 0;
    for (std::size_t i = 0; i < splits && at < content.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(sizes[i] % 7, content.size() - at);
        counter.feed(content.substr(at, n));
        at += n;
    }
    counter.feed(content.substr(at));
    if (counter.finish() != *whole) std::abort();

    // Byte by byte is the harshest split.
    pv::LineCounter bytes;
    for (char c : content) bytes.feed(&c, 1);
    if (bytes.finish() != *whole) std::abort();
    return 0;
}
