#include "Morvane/Export/DIAdemExportMain.h"

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Text/FloatText.h"
#include "Morvane/MorvaneMessages.h"

namespace Morvane {

namespace {

constexpr const char* kFileName = "Keldrun TDM-Export";

// Rows whose channel gets no "Minimum"/"Maximum": booleans, texts, channels without values.
bool HasRange(uint8_t sampleType) {
  return sampleType != 1 && sampleType != 7 && sampleType != 11 && sampleType != 16;
}

// The calls of a layout in order; the first failing code stays.
class TPLayout {
public:
  explicit TPLayout(TTdmLibrary& library) : library_(library) {}

  bool Ok() const { return status_ == 0; }
  int32_t Status() const { return status_; }
  template <typename Call>
  void Do(Call call) {
    if (status_ == 0) status_ = call(library_);
  }

private:
  TTdmLibrary& library_;
  int32_t status_ = 0;
};

void AddValueChannel(TPLayout& layout, DDCChannelGroupHandle group, SPDIAdemChannelInfo& row) {
  layout.Do([&](TTdmLibrary& l) {
    return l.AddChannel(group, TdmDataType(row.SampleType), row.Name, row.Comment, row.Unit, row.Handles[0]);
  });
  if (!HasRange(row.SampleType)) return;
  layout.Do([&](TTdmLibrary& l) { return l.SetChannelProperty(row.Handles[0], "Minimum", row.RangeMin); });
  layout.Do([&](TTdmLibrary& l) { return l.SetChannelProperty(row.Handles[0], "Maximum", row.RangeMax); });
}

void AddWaveform(TPLayout& layout, DDCChannelHandle channel, const SPWaveformInterval& waveform) {
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_xname", DDC_String, std::string("Zeit")); });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_xunit_string", DDC_String, waveform.unit); });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_increment", DDC_Double, waveform.increment); });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_start_offset", DDC_Double, 0.0); });
  layout.Do([&](TTdmLibrary& l) {
    return l.CreateChannelProperty(channel, "wf_time_pref", DDC_String, std::string("absolute"));
  });
  layout.Do([&](TTdmLibrary& l) { return l.CreateChannelProperty(channel, "wf_samples", DDC_Int32, int32_t{0}); });
}

void LayOut(TPLayout& layout, DDCFileHandle file, TPDIAdemContext& context, const SPWaveformInterval& waveform) {
  if (context.Config().BlockMode) {
    for (SPDIAdemChannelInfo& row : context.Rows) {
      const std::string name = "Group for channel " + row.Name;
      DDCChannelGroupHandle group = nullptr;
      layout.Do([&](TTdmLibrary& l) { return l.AddChannelGroup(file, name, name, group); });
      AddValueChannel(layout, group, row);
      const std::string stamps = row.Name + "_Timestamp";
      layout.Do([&](TTdmLibrary& l) { return l.AddChannel(group, DDC_Timestamp, stamps, stamps, "", row.Handles[1]); });
    }
    return;
  }
  DDCChannelGroupHandle group = nullptr;
  layout.Do([&](TTdmLibrary& l) { return l.AddChannelGroup(file, "Group", "Data for an equidistant export", group); });
  for (SPDIAdemChannelInfo& row : context.Rows) {
    AddValueChannel(layout, group, row);
    AddWaveform(layout, row.Handles[0], waveform);
  }
}

}  // namespace

SPWaveformInterval ExportWaveformInterval(const SPDIAdemConfig& config) {
  const SPWaveformInterval waveform = WaveformInterval(config, GlobalTranslator().CurrentLanguage());
  if (waveform.derived) {
    const std::string increment = FloatToStr(waveform.increment);
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kTdmIntervalDerived), config.IntervalValue,
              config.IntervalUnit.c_str(), static_cast<long long>(config.Interval), increment.c_str(),
              waveform.unit.c_str());
  }
  return waveform;
}

bool OpenDIAdemFile(TTdmLibrary& library, const std::string& destination, TPDIAdemContext& context,
                    const SPWaveformInterval& waveform, DDCFileHandle& file) {
  file = nullptr;
  TPLayout layout(library);
  layout.Do([&](TTdmLibrary& l) { return l.CreateFile(destination, "TDM", kFileName, kFileName, "", "", file); });
  const bool created = layout.Ok();
  if (created) LayOut(layout, file, context, waveform);
  if (layout.Ok()) return true;
  if (created) library.CloseFile(file);
  file = nullptr;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kTdmFileOpenError), destination.c_str(),
            static_cast<int>(layout.Status()));
  return false;
}

bool CloseDIAdemFile(TTdmLibrary& library, const std::string& destination, DDCFileHandle file, bool save) {
  TPLayout calls(library);
  if (save) calls.Do([&](TTdmLibrary& l) { return l.SaveFile(file); });
  const int32_t closed = library.CloseFile(file);
  calls.Do([&](TTdmLibrary&) { return closed; });
  if (calls.Ok()) return true;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kTdmFileWriteError), destination.c_str(),
            static_cast<int>(calls.Status()));
  return false;
}

}  // namespace Morvane
