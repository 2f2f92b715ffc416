/*
 * Builds a pair of files: a .tdx with the raw values of the numeric channels and a .tdm, an XML
 * text that describes them and holds the string values itself. Create makes both temporaries
 * beside the target, AddGroup and AddChannel build the structure, and each channel collects its
 * values in a spill file of its own. Save joins the spills into the .tdx, writes the .tdm with the
 * resulting offsets and renames both into place. Channels and groups refer to each other by index,
 * and the XML IDs are made from the same indexes.
 */
#include "TdmWriter/TdmDocument.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <unistd.h>

#include "TdmWriter/TdmFileIo.h"
#include "TdmWriter/TdmWriter.h"
#include "TdmWriter/TdmXml.h"

namespace TdmWriter {

namespace {

std::atomic<SaveStepHook> saveStepHook{nullptr};
// Gives each attempt at a working name its own number, so that documents of one process with the
// same target do not collide.
std::atomic<uint64_t> workSerial{0};
constexpr size_t kCopyBytes = 1 << 20;
constexpr int kWorkNameAttempts = 100;
constexpr const char* kTdxTemp = ".tdx.tmp";
constexpr const char* kTdmTemp = ".tdm.tmp";
// The longest rest of a working file's name after ".<name>.": "<process>.<serial>.c<channel>.spill"
// with a process ID of 10 digits and a serial and a channel number of 20 digits each.
constexpr size_t kLongestWorkRest = 10 + 1 + 20 + 2 + 20 + 6;
// The longest name part of a working file's name, so that every one fits NAME_MAX (194 bytes).
constexpr size_t kLongestWorkName = NAME_MAX - 2 - kLongestWorkRest;
static_assert(kLongestWorkName == 194, "docs/tdm-format.md and the program's clean-up state 194");

// The .tdm's name as working files carry it: cut to kLongestWorkName bytes, not inside a UTF-8
// sequence.
std::string WorkName(const std::string& fileName) {
  if (fileName.size() <= kLongestWorkName) return fileName;
  // The byte at the cut is the first one dropped. If it is a continuation byte (10xxxxxx), the cut
  // moves back to the start of its sequence: a two-byte letter at bytes 193 and 194 is left out
  // whole, and the name keeps 193 bytes.
  size_t end = kLongestWorkName;
  while (end > 0 && (static_cast<unsigned char>(fileName[end]) & 0xC0) == 0x80) --end;
  return fileName.substr(0, end);
}

void SaveStepDone(int step) {
  if (const SaveStepHook hook = saveStepHook.load()) hook(step);
}

// The words by which the .tdm names one channel type: in the channel's datatype, as the element
// around its values, and in the block that points into the .tdx.
struct TypeNames {
  const char* dataType;
  const char* sequence;
  const char* valueType;  // empty: texts inline
};

TypeNames NamesOf(int32_t type) {
  switch (type) {
    case DDC_Int32: return {"DT_LONG", "long_sequence", "eInt32Usi"};
    case DDC_Float: return {"DT_FLOAT", "float_sequence", "eFloat32Usi"};
    case DDC_Double: return {"DT_DOUBLE", "double_sequence", "eFloat64Usi"};
    case DDC_Timestamp: return {"DT_DATE", "time_sequence", "eTimeUsi"};
    default: return {"DT_STRING", "string_sequence", ""};
  }
}

// Indexes count from 0 and IDs from 1: Id("ch", 0) is "ch1".
std::string Id(const char* kind, size_t index) { return kind + std::to_string(index + 1); }

// Joins the IDs into one pointer expression: ch1 and ch2 give #xpointer(id("ch1") id("ch2")). An
// empty list gives an empty text, not an empty pointer.
std::string Reference(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::string text = "#xpointer(";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ' ';
    text += "id(\"" + ids[i] + "\")";
  }
  return text + ")";
}

TdmTime Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. A quarter second
  // before it gives 0 and -250000000, which becomes -1 and 750000000, as the fraction must not be
  // negative.
  if (rest < 0) {
    rest += 1000000000;
    seconds -= 1;
  }
  TdmTime time;
  time.seconds = seconds + 2082844800;
  // The fraction counts in units of 2^-64 second: half a second, 500000000 ns, becomes 2^63. The
  // shifted value needs up to 94 bits, hence the 128-bit step.
  time.fraction = static_cast<uint64_t>((static_cast<unsigned __int128>(rest) << 64) / 1000000000);
  return time;
}

// A string's text sits in an inner element, so that case closes its own attribute and returns; the
// others put the text directly inside and share the End below the switch.
void WriteAttribute(TdmXmlWriter& xml, const TdmProperty& property) {
  switch (property.type) {
    case DDC_String:
      xml.Start("string_attribute");
      xml.Attribute("name", property.name);
      xml.Element("s", property.text);
      xml.End();
      return;
    case DDC_Double:
      xml.Start("double_attribute");
      xml.Attribute("name", property.name);
      xml.Text(DoubleText(property.number));
      break;
    case DDC_Int32:
      xml.Start("long_attribute");
      xml.Attribute("name", property.name);
      xml.Text(std::to_string(property.integer));
      break;
    default:
      xml.Start("time_attribute");
      xml.Attribute("name", property.name);
      xml.Text(TimeText(property.time));
  }
  xml.End();
}

}  // namespace

void SetSaveStepHook(SaveStepHook hook) { saveStepHook.store(hook); }

TdmSpill::~TdmSpill() { Remove(); }

// The path is recorded only when the file was created here, so a failed Open leaves no file that
// Remove would delete.
int32_t TdmSpill::Open(const std::string& path) {
  fd_ = CreateExclusive(path);
  if (fd_ < 0) return DDC_CannotCreateFile;
  path_ = path;
  return DDC_NoError;
}

// The sizes move on only after the whole write succeeded. With 800 bytes stored, a failed append
// of 80 is cut back to 800, and the next append starts there. `values` is counted apart from the
// bytes because strings differ in length.
int32_t TdmSpill::Append(const void* data, size_t size, uint64_t values) {
  if (!WriteAt(fd_, data, size, bytes_)) {
    RollBack(bytes_, count_);
    return DDC_IOError;
  }
  bytes_ += size;
  count_ += values;
  return DDC_NoError;
}

void TdmSpill::RollBack(uint64_t bytes, uint64_t count) {
  const ErrnoKept kept;  // the failed append's reason
  // A spill that cannot be cut keeps its extra bytes past bytes_: they are never read.
  (void)::ftruncate(fd_, static_cast<off_t>(bytes));
  bytes_ = bytes;
  count_ = count;
}

void TdmSpill::Remove() {
  if (fd_ < 0) return;
  const ErrnoKept kept;
  CloseFd(fd_);
  RemoveFile(path_);
}

// Checks the target's name, derives the .tdx name from it and creates both temporaries. `document`
// is set only on success; on a failure the half-made object is destroyed and takes its temporaries
// with it.
int32_t TdmDocument::Create(const std::string& path, std::string name, std::string description,
                            std::string title, std::string author,
                            std::unique_ptr<TdmDocument>& document) {
  const size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  if (fileName.empty() || fileName == "." || fileName == "..") return DDC_InvalidArgument;
  const size_t dot = fileName.rfind('.');
  // Only the last extension is cut: "run.1.tdm" gives the stem "run.1" and the data file
  // "run.1.tdx". A name whose only dot comes first, such as ".run", is kept whole.
  const std::string stem = dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
  const std::string extension = stem.size() == fileName.size() ? "" : fileName.substr(dot);
  // The bit 0x20 folds ASCII capitals to small letters. A target ending in .tdx, in whatever case,
  // is refused because it would meet the name of its own data file.
  if (extension.size() == 4 && (extension[1] | 0x20) == 't' && (extension[2] | 0x20) == 'd' &&
      (extension[3] | 0x20) == 'x') {
    return DDC_InvalidArgument;
  }
  std::unique_ptr<TdmDocument> made(new TdmDocument());
  // A path without a slash means the current folder; a slash at position 0 means the root, for
  // which substr would give an empty name.
  made->folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  made->tdmPath_ = path;
  made->tdxName_ = stem + ".tdx";
  made->tdxPath_ = made->folder_ + "/" + made->tdxName_;
  made->name_ = std::move(name);
  made->description_ = std::move(description);
  made->title_ = std::move(title);
  made->author_ = std::move(author);
  // Make the temporaries now, kept open and locked until the save renames them: an unwritable
  // folder fails here, not at the save.
  for (int attempt = 0; attempt < kWorkNameAttempts; ++attempt) {
    // For "/data/run.tdm" in process 4711 with serial 0 the prefix is "/data/.run.tdm.4711.0"; the
    // temporaries and the spills add their suffixes to it.
    made->workPrefix_ = made->folder_ + "/." + WorkName(fileName) + "." + std::to_string(::getpid()) + "." +
                        std::to_string(workSerial.fetch_add(1));
    made->tdxTemp_ = CreateExclusive(made->WorkPath(kTdxTemp));
    // A taken name only costs this attempt, and the next one has a new serial. Another error, such
    // as a folder without write permission, would come again and ends the call.
    if (made->tdxTemp_ < 0 && errno == EEXIST) continue;
    if (made->tdxTemp_ < 0) return DDC_CannotCreateFile;
    made->tdmTemp_ = CreateExclusive(made->WorkPath(kTdmTemp));
    if (made->tdmTemp_ < 0) {
      // Both temporaries must share one prefix, so when the second name is taken the first file is
      // given up too. The reason is read before the clean-up makes calls of its own.
      const int error = errno;
      made->RemoveTemporary(made->tdxTemp_, kTdxTemp);
      if (error == EEXIST) continue;
      return DDC_CannotCreateFile;
    }
    document = std::move(made);
    return DDC_NoError;
  }
  return DDC_CannotCreateFile;
}

TdmDocument::~TdmDocument() {
  const ErrnoKept kept;  // a failed call's reason outlives the clean-up
  // Cleared here and not left to the members' destruction, so that the spills are removed while
  // `kept` still guards errno.
  channels_.clear();
  RemoveTemporary(tdxTemp_, kTdxTemp);
  RemoveTemporary(tdmTemp_, kTdmTemp);
}

// A negative descriptor means that no temporary exists under this name. The name is removed before
// the descriptor is closed, so the file is not left visible without its lock.
void TdmDocument::RemoveTemporary(int& fd, const char* suffix) {
  if (fd < 0) return;
  const ErrnoKept kept;
  RemoveFile(WorkPath(suffix));
  CloseFd(fd);
}

// Emptying needs no seek, because WriteAt is given its offset with each call.
bool TdmDocument::EmptyTemporary(int& fd, const char* suffix) {
  if (fd >= 0) return ::ftruncate(fd, 0) == 0;
  fd = CreateExclusive(WorkPath(suffix));
  return fd >= 0;
}

// rename puts the file in the place of an existing target in one step. The descriptor is closed
// only afterwards, and a failed close is reported although the file already has its final name.
bool TdmDocument::PlaceTemporary(int& fd, const char* suffix, const std::string& path) {
  if (std::rename(WorkPath(suffix).c_str(), path.c_str()) != 0) return false;
  return CloseFd(fd);
}

std::string TdmDocument::WorkPath(const std::string& suffix) const { return workPrefix_ + suffix; }

size_t TdmDocument::AddGroup(std::string name, std::string description) {
  groups_.push_back({std::move(name), std::move(description), {}});
  return groups_.size() - 1;
}

// `group` must be an index that AddGroup returned. The spill is opened before anything is stored,
// so a failure leaves the document and `channel` unchanged. Spills are numbered by the channel
// count: the first ends in ".c1.spill".
int32_t TdmDocument::AddChannel(size_t group, int32_t type, std::string name,
                                std::string description, std::string unit, size_t& channel) {
  auto made = std::make_unique<TdmChannel>();
  const int32_t opened =
      made->spill.Open(WorkPath(".c" + std::to_string(channels_.size() + 1) + ".spill"));
  if (opened != DDC_NoError) return opened;
  made->group = group;
  made->type = type;
  made->name = std::move(name);
  made->description = std::move(description);
  made->unit = std::move(unit);
  channels_.push_back(std::move(made));
  channel = channels_.size() - 1;
  groups_[group].channels.push_back(channel);
  return DDC_NoError;
}

// Lays the numeric spills end to end and notes where each begins. Spills of 24 and 16 bytes with a
// string channel between them give the offsets 0, 24 and 24 and a file of 40 bytes.
int32_t TdmDocument::WriteTdx(int fd, std::vector<uint64_t>& offsets) {
  std::vector<char> buffer(kCopyBytes);
  uint64_t offset = 0;
  for (const auto& channel : channels_) {
    // String channels get an entry too, though it goes unused, so that offsets[i] belongs to
    // channel i.
    offsets.push_back(offset);
    if (channel->type == DDC_String) continue;
    const TdmSpill& spill = channel->spill;
    for (uint64_t done = 0; done < spill.Bytes();) {
      // A spill of 2.5 MiB is copied in pieces of 1, 1 and 0.5 MiB, so memory use does not grow
      // with the channel.
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, spill.Bytes() - done));
      if (!ReadAt(spill.Fd(), buffer.data(), piece, done)) return DDC_IOError;
      if (!WriteAt(fd, buffer.data(), piece, offset + done)) return DDC_IOError;
      done += piece;
    }
    offset += spill.Bytes();
  }
  return SyncData(fd) ? DDC_NoError : DDC_IOError;
}

// Needs the offsets that WriteTdx filled for the same channels. Elements refer to each other by
// ID, so they may name others that come later in the file.
int32_t TdmDocument::WriteTdm(int fd, const std::vector<uint64_t>& offsets) {
  uint64_t written = 0;
  bool failed = false;
  // The writer's output function returns nothing, so a failed write is remembered in `failed`:
  // later bytes are dropped, and the result is checked once at the end.
  TdmXmlWriter xml([&](std::string_view bytes) {
    if (failed) return;
    failed = !WriteAt(fd, bytes.data(), bytes.size(), written);
    written += bytes.size();
  });
  xml.Declaration();
  xml.Start("usi:tdm");
  xml.Attribute("xmlns:usi", "http://www.ni.com/Schemas/USI/1_0");
  xml.Attribute("version", "1.0");
  xml.Start("usi:documentation");
  xml.Element("usi:exporter", "Morvane TDM Writer");
  xml.Element("usi:exporterVersion", "1.0");
  xml.End();
  xml.Start("usi:model");
  xml.Attribute("modelName", "Morvane TDM Writer");
  xml.Attribute("uri", "http://www.ni.com/DataModels/USI/TDM/1_0");
  xml.Start("usi:include");
  xml.Attribute("nsUri", "http://www.ni.com/DataModels/USI/TDM/1_0");
  xml.End();
  xml.End();

  xml.Start("usi:include");
  xml.Start("file");
  xml.Attribute("byteOrder", "littleEndian");
  xml.Attribute("url", tdxName_);
  std::vector<std::string> blockIds(channels_.size());
  for (size_t i = 0, block = 0; i < channels_.size(); ++i) {
    const TdmChannel& channel = *channels_[i];
    if (channel.type == DDC_String) continue;
    // Blocks have a count of their own that skips string channels: numeric, string, numeric gives
    // inc0, an empty ID and inc1.
    blockIds[i] = "inc" + std::to_string(block++);
    xml.Start("block");
    xml.Attribute("byteOffset", std::to_string(offsets[i]));
    xml.Attribute("id", blockIds[i]);
    // The length is the number of values and not of bytes, unlike the offset above it.
    xml.Attribute("length", std::to_string(channel.spill.Count()));
    xml.Attribute("valueType", NamesOf(channel.type).valueType);
    xml.End();
  }
  xml.End();
  xml.End();

  xml.Start("usi:data");
  std::string text;
  for (size_t i = 0; i < channels_.size() && !failed; ++i) {
    const TdmChannel& channel = *channels_[i];
    xml.Start(NamesOf(channel.type).sequence);
    xml.Attribute("id", Id("usi", i));
    xml.Start("values");
    if (channel.type != DDC_String) {
      xml.Attribute("external", blockIds[i]);
    } else {
      // A string spill is a row of records, each a 32-bit length followed by that many bytes. "ab"
      // and an empty text take 6 and 4 bytes, so `at` goes from 0 to 6 and ends at 10.
      for (uint64_t at = 0; at < channel.spill.Bytes();) {
        uint32_t length;
        if (!ReadAt(channel.spill.Fd(), &length, sizeof length, at)) return DDC_IOError;
        text.resize(length);
        if (!ReadAt(channel.spill.Fd(), text.data(), length, at + sizeof length)) return DDC_IOError;
        at += sizeof length + length;
        xml.Element("s", text);
      }
    }
    xml.End();
    xml.End();
  }
  // Each channel has a column and a submatrix to itself, all numbered alike: channel 0 is tied
  // together through ch1, lc1, sm1 and usi1.
  for (size_t i = 0; i < channels_.size(); ++i) {
    const TdmChannel& channel = *channels_[i];
    xml.Start("localcolumn");
    xml.Attribute("id", Id("lc", i));
    xml.Element("name", channel.name);
    xml.Element("measurement_quantity", Reference({Id("ch", i)}));
    xml.Element("submatrix", Reference({Id("sm", i)}));
    xml.Element("global_flag", "15");
    xml.Element("independent", "0");
    xml.Element("sequence_representation", "explicit");
    xml.Element("values", Reference({Id("usi", i)}));
    xml.End();
  }
  for (size_t i = 0; i < channels_.size(); ++i) {
    const TdmChannel& channel = *channels_[i];
    xml.Start("submatrix");
    xml.Attribute("id", Id("sm", i));
    xml.Element("name", channel.name);
    xml.Element("measurement", Reference({Id("cg", channel.group)}));
    xml.Element("number_of_rows", std::to_string(channel.spill.Count()));
    xml.Element("local_columns", Reference({Id("lc", i)}));
    xml.End();
  }
  xml.Start("tdm_root");
  xml.Attribute("id", "root1");
  xml.Element("name", name_);
  xml.Element("description", description_);
  xml.Element("title", title_);
  xml.Element("author", author_);
  xml.Element("datetime", TimeText(Now()));
  std::vector<std::string> groupIds;
  for (size_t g = 0; g < groups_.size(); ++g) groupIds.push_back(Id("cg", g));
  xml.Element("channelgroups", Reference(groupIds));
  xml.Element("instance_attributes", "");
  xml.End();
  for (size_t g = 0; g < groups_.size(); ++g) {
    const TdmGroup& group = groups_[g];
    std::vector<std::string> channelIds, submatrixIds;
    // A group holds indexes into the document's whole channel list, so channels 2 and 3 appear as
    // ch3 and ch4 even when they are the group's first.
    for (size_t i : group.channels) {
      channelIds.push_back(Id("ch", i));
      submatrixIds.push_back(Id("sm", i));
    }
    xml.Start("tdm_channelgroup");
    xml.Attribute("id", Id("cg", g));
    xml.Element("name", group.name);
    xml.Element("description", group.description);
    xml.Element("root", Reference({"root1"}));
    xml.Element("channels", Reference(channelIds));
    xml.Element("submatrices", Reference(submatrixIds));
    xml.Element("instance_attributes", "");
    xml.End();
  }
  for (size_t i = 0; i < channels_.size(); ++i) {
    const TdmChannel& channel = *channels_[i];
    xml.Start("tdm_channel");
    xml.Attribute("id", Id("ch", i));
    xml.Element("name", channel.name);
    xml.Element("description", channel.description);
    xml.Element("unit_string", channel.unit);
    // The limits are optional; without a value the element is left out, not written empty.
    if (channel.minimum) xml.Element("minimum", DoubleText(*channel.minimum));
    if (channel.maximum) xml.Element("maximum", DoubleText(*channel.maximum));
    xml.Element("datatype", NamesOf(channel.type).dataType);
    xml.Element("group", Reference({Id("cg", channel.group)}));
    xml.Element("local_columns", Reference({Id("lc", i)}));
    xml.Start("instance_attributes");
    for (const TdmProperty& property : channel.attributes) WriteAttribute(xml, property);
    xml.End();
    xml.End();
  }
  xml.End();
  xml.End();
  xml.Finish();
  // Checked after Finish, so that a failure while the last bytes are handed over counts as well.
  if (failed) return DDC_IOError;
  return SyncData(fd) ? DDC_NoError : DDC_IOError;
}

// Both temporaries are complete and synced before a file under a final name is touched, so a
// failure up to then leaves an earlier pair as it was. The spills are only read, so Save can be
// called again, after a failure or after more values.
int32_t TdmDocument::Save() {
  // A temporary is written from its start again (a failed save may have left bytes in it), or
  // made anew after an earlier save renamed it. Each stays locked through its rename.
  if (!EmptyTemporary(tdxTemp_, kTdxTemp)) return DDC_IOError;
  std::vector<uint64_t> offsets;
  int32_t result = WriteTdx(tdxTemp_, offsets);
  if (result != DDC_NoError) return result;
  SaveStepDone(kSaveTdxWritten);
  if (!EmptyTemporary(tdmTemp_, kTdmTemp)) return DDC_IOError;
  result = WriteTdm(tdmTemp_, offsets);
  if (result != DDC_NoError) return result;
  SaveStepDone(kSaveTdmWritten);
  // The old .tdm goes first, so no .tdm ever describes a .tdx it was not written with.
  if (!RemoveFile(tdmPath_)) return DDC_IOError;
  SaveStepDone(kSaveOldRemoved);
  // The .tdx takes its name before the .tdm does, so a reader that finds the new .tdm finds its
  // data as well.
  if (!PlaceTemporary(tdxTemp_, kTdxTemp, tdxPath_)) return DDC_IOError;
  SaveStepDone(kSaveTdxRenamed);
  if (!PlaceTemporary(tdmTemp_, kTdmTemp, tdmPath_)) return DDC_IOError;
  SaveStepDone(kSaveTdmRenamed);
  // The files' contents are synced already; this makes the removal and the two renames last
  // through a power failure.
  if (!SyncFolder(folder_)) return DDC_IOError;
  SaveStepDone(kSaveFolderSynced);
  return DDC_NoError;
}

}  // namespace TdmWriter
