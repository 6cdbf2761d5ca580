/*
 * Checks the SHA-256 helpers: fixed digests of short inputs, the genesis hash as the digest of a
 * fixed string, file hashing equal to in-memory hashing for empty and large files, incremental
 * updates, and errors for a missing path and a directory.
 */
#include "vellumark/hash.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace vellumark::hash {
namespace {

using vellumark::testing::TempDir;
using vellumark::testing::write_file;

TEST(Hash, KnownDigests) {
    EXPECT_EQ(sha256_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(orvantis_genesis_hash(), sha256_bytes("ORVANTIS_GENESIS_V1"));
}

TEST(Hash, FileMatchesBytesAcrossBlockBoundaries) {
    TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(sha256_file(dir / "empty").value(), sha256_bytes(""));
    // Twice 256 KiB plus 17 bytes, so reading in 256 KiB chunks would end with a 17-byte partial
    // chunk.
    std::string big(256 * 1024 * 2 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    write_file(dir / "big", big);
    EXPECT_EQ(sha256_file(dir / "big").value(), sha256_bytes(big));
    Sha256 inc;
    // A split at 5 bytes falls inside SHA-256's first 64-byte block, so update must carry a
    // partial block into the next call.
    inc.update(big.substr(0, 5));
    inc.update(big.substr(5));
    EXPECT_EQ(inc.hex_digest(), sha256_bytes(big));
}

TEST(Hash, MissingFileAndDirectoryAreErrors) {
    TempDir dir;
    EXPECT_FALSE(sha256_file(dir / "nope").has_value());
    EXPECT_FALSE(sha256_file(dir.path()).has_value());
}

}  // namespace
}  // namespace vellumark::hash
