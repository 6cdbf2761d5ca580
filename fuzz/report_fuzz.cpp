// The compliance report built over a ledger whose rows hold arbitrary texts, as a tampered or
// foreign ledger may. Each input line becomes one ledger row: its first byte picks the event
// type and whether the line also serves as the row's timestamp, the rest is the summary. The
// report must be built or refused with an error text; when built it is valid JSON that calls
// the chain BROKEN (no row here has honest digests).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "vellumark/db.hpp"
#include "vellumark/export.hpp"
#include "vellumark/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellumark;

constexpr const char* kTypes[] = {"file_created",      "file_modified",  "file_deleted",
                                  "harvest_started",   "harvest_completed", "chain_verified",
                                  "chain_broken"};

struct Source {
    fs::path dir;
    sqlite::Connection provenance;
    sqlite::Connection ledger;
};

Source& source() {
    static Source* s = [] {
        char name[] = "/tmp/vellumark-fuzz-report-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        auto* out = new Source{name, {}, {}};
        auto prov = db::get_connection(out->dir);
        if (!prov || !db::init_db(*prov)) std::abort();
        out->provenance = std::move(*prov);
        auto led = db::get_ledger_connection(out->dir);
        if (!led) std::abort();
        out->ledger = std::move(*led);
        return out;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Source& s = source();
    if (!s.ledger.exec("DELETE FROM ledger")) std::abort();
    auto insert = s.ledger.prepare(
        "INSERT INTO ledger (entry_id, timestamp, event_type, source, content_hash, result_hash, "
        "prev_hash, chain_hash, summary, workstation) VALUES (?1, ?2, ?3, 'fuzz', 'c', 'r', 'p', "
        "?4, ?5, 'w')");
    if (!insert) std::abort();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    for (int row = 0; at < input.size() && row < 64; ++row) {
        std::size_t end = input.find('\n', at);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(at, end - at);
        at = end + 1;
        const auto flags = line.empty() ? 0u : static_cast<unsigned char>(line[0]);
        const std::string_view summary = line.empty() ? line : line.substr(1);
        const std::string id = std::to_string(row);
        const std::string timestamp =
            (flags & 0x80) ? std::string(summary) : "2026-01-01T00:00:" + id + ".000000Z";
        insert->reset();
        if (!insert->bind_all("e" + id, timestamp, kTypes[flags % 7], "h" + id, summary) ||
            !insert->run())
            std::abort();
    }

    const auto collected = report::collect_report_data(s.provenance, s.dir, {});
    if (!collected) return 0;
    const auto text = report::report_text(*collected, "2026-01-01T00:00:00+00:00");
    if (!text) {
        if (text.error().rfind("encoding error", 0) != 0) std::abort();
        return 0;
    }
    const auto report = nlohmann::json::parse(*text, nullptr, false);
    if (report.is_discarded()) std::abort();
    const bool any_rows = report["chain_verification"]["total_links"] != 0;
    if (any_rows && report["report_metadata"]["chain_status"] != "BROKEN") std::abort();
    return 0;
}
