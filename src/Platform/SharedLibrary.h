#pragma once
// Libraries loaded at run time. Only absolute paths are opened: neither the
// current folder nor LD_LIBRARY_PATH is searched. Move-only owner of one
// dlopen handle; any thread, one object per thread at a time.
#include <string>

namespace Platform {

class TPSharedLibrary {
public:
  TPSharedLibrary() = default;
  ~TPSharedLibrary();
  TPSharedLibrary(TPSharedLibrary&& other) noexcept;
  TPSharedLibrary& operator=(TPSharedLibrary&& other) noexcept;
  TPSharedLibrary(const TPSharedLibrary&) = delete;
  TPSharedLibrary& operator=(const TPSharedLibrary&) = delete;

  // Loads the library at the absolute `path` with every symbol bound now and
  // none shared with later loads. False with the loader's text in Error() for
  // a relative path, a missing file or unresolved symbols.
  bool Open(const std::string& path);
  // The address of the exported `name`, null (with Error()) when absent.
  void* Find(const std::string& name);
  // Looks `name` up into the function pointer `slot`; false (slot null, Error() set) when
  // the name is absent.
  template <typename Function>
  bool Bind(const std::string& name, Function& slot) {
    slot = reinterpret_cast<Function>(Find(name));
    return slot != nullptr;
  }
  void Close();
  // Opens `path` and fills `table` through `bind(table)` (a chain of Bind calls). False, with
  // the table reset, the library closed and the loader's text in `error`, when either fails.
  template <typename Table, typename BindAll>
  bool Load(const std::string& path, Table& table, BindAll bindAll, std::string& error) {
    if (Open(path) && bindAll(table)) return true;
    error = error_;
    table = Table{};
    Close();
    return false;
  }

  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }

private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace Platform
