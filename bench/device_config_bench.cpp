// Device channel configurations: a 10,000-channel document (modules with
// inputs that append their module's name, inherit its unit and carry a float
// range) loaded through the settings store beside `xmllint --noout` (libxml2)
// on the same file, and the channels built per second from the loaded document.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Config/TPChannel.h"
#include "Driver/Tarnex/TarnexChannelConfig.h"

namespace {

using Common::TPXMLNode;

// The benchmarks share one generated document, which DocumentPath writes at its first call and
// hands out by path afterwards. Two of them time reading that file, once through the settings
// store and once by running xmllint; the third loads it before its loop and times only the
// building of channels. All three count kChannels items per iteration, so their rates compare
// directly.
constexpr uint32_t kChannels = 10000;
constexpr uint32_t kInputsPerModule = 15;

std::string Hex(uint32_t id) {
  // Eight digits and the terminating zero.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", id);
  return text;
}

// The document, written once by the store into a temporary file.
const std::string& DocumentPath() {
  static const std::string path = [] {
    const std::string file = "/tmp/device_config_bench_" + std::to_string(getpid()) + ".xml";
    Common::TPXMLConfig config(Common::SPXMLConfigSettings{file, false, 0, false});
    TPXMLNode* list = config.Root()->GetChild("ChannelList", true);
    for (uint32_t id = 1; id <= kChannels; ++id) {
      // Groups of 16 IDs: 1, 17, 33 and so on are modules, and the 15 IDs behind each are its
      // inputs. 10,000 channels make 625 modules and 9,375 inputs.
      const bool module = id % (kInputsPerModule + 1) == 1;
      TPXMLNode* channel = list->InternalAddChild("Config", false)->InternalAddChild("Channel", false);
      channel->InternalSetAttribute("ID", Hex(id), false);
      // Goes back to the module that opens the group: for ID 20, 19 % 16 is 3, which gives 17.
      // Modules get parent 0.
      const uint32_t parent = module ? 0 : id - (id - 1) % (kInputsPerModule + 1);
      channel->InternalSetAttribute("Parent", Hex(parent), false);
      channel->GetChild("Type", true)->GetChild(module ? "VantModule" : "VantAnalogInputStd", true);
      TPXMLNode* name = channel->GetChild("Name", true);
      name->InternalSetMyValue(module ? "Module " + std::to_string(id) : "Input", false);
      TPXMLNode* unit = channel->GetChild("Unit", true);
      unit->InternalSetMyValue("°C", false);
      if (!module) {
        name->SetAttributeBool("AppendParentName", true);
        unit->SetAttributeBool("Inherited", true);
        TPXMLNode* value = channel->GetChild("Datatypes", true)->InternalAddChild("Float", false);
        value->InternalSetAttribute("FractionalDigits", "2", false);
        value->NewChild("MinValue", "-50");
        value->NewChild("MaxValue", "150");
      }
    }
    config.Save(true);
    std::atexit([] { std::remove(DocumentPath().c_str()); });
    return file;
  }();
  return path;
}

void LoadThroughStore(benchmark::State& state) {
  // Fetched ahead of the loop, so that writing the document is not timed.
  const std::string& path = DocumentPath();
  for (auto _ : state) {
    // Built and destroyed in each iteration, so the time covers taking the tree down as well as
    // loading it.
    Common::TPXMLConfig config(Common::SPXMLConfigSettings{path, true, 0, false});
    benchmark::DoNotOptimize(config.Root());
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}

void LoadWithXmllint(benchmark::State& state) {
  const std::string command = "xmllint --noout " + DocumentPath();
  for (auto _ : state) {
    // The elapsed time includes starting a shell and the xmllint process. A missing xmllint also
    // gives a nonzero status and ends up as this error.
    if (std::system(command.c_str()) != 0) state.SkipWithError("xmllint failed");
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}

void BuildChannels(benchmark::State& state) {
  Common::TPXMLConfig config(Common::SPXMLConfigSettings{DocumentPath(), true, 0, false});
  TPXMLNode* list = config.Root()->GetChild("ChannelList");
  for (auto _ : state) {
    for (TPXMLNode* node = list->InternalGetFirstChild(false); node; node = list->InternalGetNextChild(node, false)) {
      // Fresh for each channel, so that no IDs pile up from one channel to the next.
      Tarnex::TPReferencedIds refs;
      Client::TPChannel* channel = Tarnex::BuildChannelFromConfig(node, 0x0012AB34, &config, refs);
      if (!channel) {
        state.SkipWithError("a channel was not built");
        return;
      }
      // The reference from the build is given back at once; otherwise each iteration would leave
      // 10,000 channels behind.
      channel->ReleaseReference();
    }
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}

BENCHMARK(LoadThroughStore)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadWithXmllint)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildChannels)->Unit(benchmark::kMillisecond);

}  // namespace
