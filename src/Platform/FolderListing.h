#pragma once
// TPFolderListing: the names of a folder's regular files, read once, for lookups of names that
// may differ in case (FindFileIgnoringCase) without reading the folder again at each. While a
// listing of a folder lives, the files this process makes, links, renames and removes there
// through this layer keep it up to date; files other processes add or remove meanwhile are not
// seen by it (a name it lists is still looked at before it is answered). Any thread: the
// listings are guarded by one lock.
#include <string>
#include <vector>

namespace Platform {

class TPFolderListing {
 public:
  // Reads `folder` (as paths name it: "" is the current folder) and lists it until destroyed;
  // listings of one folder share its names.
  explicit TPFolderListing(const std::string& folder);
  ~TPFolderListing();
  TPFolderListing(const TPFolderListing&) = delete;
  TPFolderListing& operator=(const TPFolderListing&) = delete;

 private:
  std::string folder_;
};

namespace detail {

// Whether a listing of `folder` lives; then the listed names that equal `name` but for the case
// of ASCII letters, in `names`.
bool ListedNames(const std::string& folder, const std::string& name, std::vector<std::string>& names);
// A file at `path` was made (or took a name) or lost its name.
void NoteNamed(const std::string& path);
void NoteUnnamed(const std::string& path);

}  // namespace detail

}  // namespace Platform
