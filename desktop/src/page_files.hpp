// The dashboard page's files, compiled into the program Brotli-compressed. Every host (the
// desktop window, browser mode) serves them through `find_page_file` + `expand`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumark::app {

struct PageFile {
    std::string_view path;          // "/index.html", "/app.js", "/styles.css"
    std::string_view content_type;  // with charset
    const unsigned char* brotli;    // compressed bytes
    std::size_t brotli_size;
};

std::span<const PageFile> page_files();

// The file served at `path` ("/" means "/index.html"); nullptr when there is none.
const PageFile* find_page_file(std::string_view path);

// The file's original bytes.
std::string expand(const PageFile& file);

}  // namespace vellumark::app
