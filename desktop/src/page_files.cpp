/*
 * Looks up an embedded page file by request path and decompresses its Brotli bytes into a string
 * on each call.
 */
#include "page_files.hpp"

#include <brotli/decode.h>

#include <stdexcept>

namespace vellumark::app {

const PageFile* find_page_file(std::string_view path) {
    // Other paths compare exactly, so "/index.html?x" or "/App.js" find nothing.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& f : page_files())
        if (f.path == path) return &f;
    return nullptr;
}

std::string expand(const PageFile& file) {
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) throw std::bad_alloc();
    std::size_t avail_in = file.brotli_size;
    const uint8_t* next_in = file.brotli;
    BrotliDecoderResult r;
    // Decodes into a 16 KiB stack buffer and appends each filled part, looping while the decoder
    // reports that the output space ran out.
    do {
        char buf[16384];
        std::size_t avail_out = sizeof buf;
        auto* next_out = reinterpret_cast<uint8_t*>(buf);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder is released before the result is checked, so a corrupt stream does not leave it
    // allocated.
    BrotliDecoderDestroyInstance(st);
    // The bytes were produced by our own build; a corrupt stream is a build fault.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("corrupt embedded page file");
    return out;
}

}  // namespace vellumark::app
