/*
 * Keeps an in-memory index of the regular files in chosen folders, so that a name can be looked up
 * without regard to case and without reading the folder again. A TPFolderListing object reads its
 * folder once and keeps the index alive; objects for the same folder text share one index.
 * NoteNamed and NoteUnnamed carry later changes into it, ListedNames answers from it, and one
 * mutex guards it all.
 */
#include "Platform/FolderListing.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "Platform/FileSystem.h"

namespace Platform {

namespace {

std::string Folded(const std::string& name) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  std::string folded = name;
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

struct SPListing {
  int users = 0;
  std::multimap<std::string, std::string> names;  // by the folded name
};

std::mutex& ListingLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by ListingLock().
std::map<std::string, SPListing>& Listings() {
  // Never deleted, so the map itself still exists for calls made while static objects are
  // destroyed at exit.
  static auto* const listings = new std::map<std::string, SPListing>;
  return *listings;
}

// The folder keeps its slash: "a/b.txt" gives "a/" and "b.txt", a bare "b.txt" gives "". Listings
// are found by this exact text, so one made for "a" is not found for "a/b.txt".
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

void Insert(SPListing& listing, const std::string& name) {
  const std::string folded = Folded(name);
  const auto [first, last] = listing.names.equal_range(folded);
  // "A.txt" and "a.txt" both stay under the key "a.txt"; only an exact repeat is dropped, as when
  // the scan and NoteNamed report the same file.
  if (std::none_of(first, last, [&](const auto& entry) { return entry.second == name; })) {
    listing.names.emplace(folded, name);
  }
}

}  // namespace

TPFolderListing::TPFolderListing(const std::string& folder) : folder_(folder) {
  {
    const std::lock_guard<std::mutex> hold(ListingLock());
    SPListing& listing = Listings()[folder_];
    if (listing.users++ > 0) return;
  }
  // Read without the lock, so a slow disk does not hold up other folders. The entry is registered
  // already, so NoteNamed can add to it meanwhile; the results are therefore merged, not assigned.
  std::set<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.empty() ? "." : folder_, error)) {
    std::error_code typeError;
    if (entry.is_regular_file(typeError)) found.insert(entry.path().filename().string());
  }
  const std::lock_guard<std::mutex> hold(ListingLock());
  SPListing& listing = Listings()[folder_];
  for (const std::string& name : found) Insert(listing, name);
}

TPFolderListing::~TPFolderListing() {
  const std::lock_guard<std::mutex> hold(ListingLock());
  const auto listing = Listings().find(folder_);
  if (listing != Listings().end() && --listing->second.users <= 0) Listings().erase(listing);
}

namespace detail {

// False means that no listing is kept for the folder; true with empty `names` means that nothing
// in it matches.
bool ListedNames(const std::string& folder, const std::string& name, std::vector<std::string>& names) {
  names.clear();
  const std::lock_guard<std::mutex> hold(ListingLock());
  const auto listing = Listings().find(folder);
  if (listing == Listings().end()) return false;
  const auto [first, last] = listing->second.names.equal_range(Folded(name));
  for (auto entry = first; entry != last; ++entry) names.push_back(entry->second);
  return true;
}

void NoteNamed(const std::string& path) {
  std::string folder;
  std::string name;
  SplitPath(path, folder, name);
  const std::lock_guard<std::mutex> hold(ListingLock());
  const auto listing = Listings().find(folder);
  if (listing != Listings().end()) Insert(listing->second, name);
}

void NoteUnnamed(const std::string& path) {
  std::string folder;
  std::string name;
  SplitPath(path, folder, name);
  const std::lock_guard<std::mutex> hold(ListingLock());
  const auto listing = Listings().find(folder);
  if (listing == Listings().end()) return;
  const auto [first, last] = listing->second.names.equal_range(Folded(name));
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == name) {
      // Erasing invalidates `entry`, so the loop must end here; Insert keeps each spelling once.
      listing->second.names.erase(entry);
      return;
    }
  }
}

}  // namespace detail

}  // namespace Platform
