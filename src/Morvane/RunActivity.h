#pragma once
// What the run is doing, for the line it ends with when its memory runs out
// (Platform/OutOfMemory.h): "Out of memory while <activity>. ...". An activity holds for its
// scope; the one around it holds again after it. Main thread.
#include <string>

namespace Morvane {

class TPRunActivity {
 public:
  // `key`: a message key whose text takes up to two %s, filled with `first` and `second`.
  explicit TPRunActivity(const char* key, const std::string& first = {}, const std::string& second = {});
  ~TPRunActivity();
  TPRunActivity(const TPRunActivity&) = delete;
  TPRunActivity& operator=(const TPRunActivity&) = delete;

 private:
  const std::string before_;
};

}  // namespace Morvane
