#include "Platform/GuiBridge.h"

#include <atomic>

namespace {

// Without a GUI there are no window messages: only the main thread's mailbox gets input.
class TPNoGuiBridge final : public TPGuiBridge {
 public:
  void ProcessMessages() override {}
  void WaitForInput(TPSteadyTime until) override { MainThreadMailbox()->Wait({}, true, until); }
};

TPNoGuiBridge noGuiBridge;
std::atomic<TPGuiBridge*> installedBridge{nullptr};

}  // namespace

void SetGuiBridge(TPGuiBridge* bridge) { installedBridge.store(bridge, std::memory_order_release); }

TPGuiBridge& GetGuiBridge() {
  TPGuiBridge* bridge = installedBridge.load(std::memory_order_acquire);
  return bridge ? *bridge : noGuiBridge;
}
