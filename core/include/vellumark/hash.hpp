// SHA-256 digests as 64 lower-case hexadecimal characters, through OpenSSL's EVP interface
// (which uses the CPU's SHA instructions where present). Text is hashed as its UTF-8 bytes, with
// no terminator and no added line feed. Thread-safe; a `Sha256` object belongs to one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vellumark::hash {

// The ledger format's genesis marker: 19 ASCII bytes, the same for every ledger of every
// installation. Its digest stands in for the previous chain hash of a ledger's first entry.
// Changing it makes every existing ledger fail verification.
inline constexpr std::string_view kGenesisMarker = "ORVANTIS_GENESIS_V1";
static_assert(kGenesisMarker.size() == 19);

// Incremental SHA-256 for streaming callers (one pass over a file that also counts lines).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest text; the object must not be updated afterwards.
    std::string hex_digest();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Digest of a file's bytes, or the operating system's message for the failure to open or read.
// Reads in large blocks with bounded memory whatever the file size; no partial digest is ever
// returned.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

std::string sha256_bytes(std::string_view bytes);

// sha256_bytes(kGenesisMarker).
std::string orvantis_genesis_hash();

// 32 raw digest bytes as lower-case hex.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace vellumark::hash
