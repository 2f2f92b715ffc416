/*
 * Owns one dlopen handle at a time: Open replaces whatever was loaded, Find looks symbols up in
 * it, and Close or the destructor gives it back. A failing Open or Find leaves its reason in
 * error_, which Open clears before it tries.
 */
#include "Platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace Platform {

namespace {

// dlerror gives a message out once and then answers null, hence the fallback.
std::string LoaderText(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

TPSharedLibrary::~TPSharedLibrary() { Close(); }

TPSharedLibrary::TPSharedLibrary(TPSharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

TPSharedLibrary& TPSharedLibrary::operator=(TPSharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool TPSharedLibrary::Open(const std::string& path) {
  Close();
  error_.clear();
  if (path.empty() || path.front() != '/') {
    error_ = path + ": not an absolute path";
    return false;
  }
  // Drops an older loader message, so that the text read after a failure belongs to this dlopen.
  dlerror();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = LoaderText("cannot be loaded");
    return false;
  }
  return true;
}

void* TPSharedLibrary::Find(const std::string& name) {
  if (handle_ == nullptr) {
    error_ = name + ": no library loaded";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  if (address == nullptr) {
    error_ = LoaderText("symbol not found");
  }
  return address;
}

void TPSharedLibrary::Close() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace Platform
