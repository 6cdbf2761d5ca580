// The provider for a folder on the local disk.
//
// Walk: every directory below the root is entered (skipped ones too, their files are rejected
// one by one); symbolic links below the root are never followed nor listed (the root itself is
// followed when it is a link); only entries whose own type is a regular file are considered, so
// FIFOs, sockets and devices are never opened; entries that cannot be read are dropped without a
// message. A missing root lists nothing and reports every known path deleted.
//
// Describing: each kept file is opened once and read once in bounded memory, hashing and (for
// counted extensions) counting lines in the same pass; size and times come from the opened
// file, so they describe the same object as the hash. Files are described on all cores, and the
// listing keeps its sorted order. A file that vanishes or cannot be read is left out.
//
// The object is immutable after construction; its operations may run from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vellumark/config.hpp"
#include "vellumark/providers.hpp"

namespace vellumark::providers {

class LocalProvider final : public StorageProvider {
  public:
    // `root` is kept as given: not validated, not made absolute, not resolved. Each present
    // pattern list becomes a set (duplicates and order have no effect).
    LocalProvider(std::filesystem::path root, std::optional<std::vector<std::string>> exclude,
                  std::optional<std::vector<std::string>> include);

    // The provider for a source folder with its settings; an empty pattern list counts as
    // absent (an empty include list would otherwise leave out every file).
    static LocalProvider for_source(const std::filesystem::path& folder,
                                    const config::Config& config);

    std::vector<FileEntry> list_files() const override;
    // Walks and sorts at once, then describes on worker threads while the files are taken.
    std::unique_ptr<Listing> start_listing() const override;
    std::vector<std::string> detect_deletions(const std::set<std::string>& known) const override;

    const std::filesystem::path& root() const { return root_; }
    const std::optional<std::set<std::string>>& exclude() const { return exclude_; }
    const std::optional<std::set<std::string>>& include() const { return include_; }

  private:
    std::filesystem::path root_;
    std::optional<std::set<std::string>> exclude_;
    std::optional<std::set<std::string>> include_;
};

// Whether `a` sorts before `b` when both "/"-separated paths are compared component by
// component, bytewise, a component-wise prefix first ("a/b.txt" before "a.txt").
bool component_less(std::string_view a, std::string_view b);

}  // namespace vellumark::providers
