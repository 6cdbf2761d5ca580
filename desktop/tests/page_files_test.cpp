/*
 * Checks that each of the three embedded page files expands to the exact bytes of its source in
 * VELLUMARK_UI_DIR, and that its Brotli size stays below the source size plus 16 bytes. It also
 * checks that "/" resolves to the index.html entry and that a path outside the table gives null.
 */
#include "page_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vellumark::app {
namespace {

// Reads in binary mode so that line endings reach the comparison unchanged.
std::string source_text(std::string_view name) {
    std::ifstream in(std::string(VELLUMARK_UI_DIR) + "/" + std::string(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PageFiles, ExpandToTheSourceFiles) {
    ASSERT_EQ(page_files().size(), 3u);
    for (const char* name : {"index.html", "app.js", "styles.css"}) {
        SCOPED_TRACE(name);
        const PageFile* f = find_page_file(std::string("/") + name);
        ASSERT_NE(f, nullptr);
        EXPECT_LT(f->brotli_size, source_text(name).size() + 16);
        EXPECT_EQ(expand(*f), source_text(name));
    }
    EXPECT_EQ(find_page_file("/"), find_page_file("/index.html"));
    EXPECT_EQ(find_page_file("/../etc/passwd"), nullptr);
    EXPECT_EQ(find_page_file("/index.html")->content_type, "text/html; charset=utf-8");
}

}  // namespace
}  // namespace vellumark::app
