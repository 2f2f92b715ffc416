// The exported calls: argument checks, the handle registry, and a guard that turns every
// exception into a code. One mutex serialises all calls.
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "TdmWriter/TdmDocument.h"
#include "TdmWriter/TdmWriter.h"

namespace TdmWriter {

// Spills and the .tdx hold the values as the caller hands them over.
static_assert(std::endian::native == std::endian::little);

namespace {

// Owns the document and remembers the ids handed out for its groups and channels, so that closing
// the file can withdraw them all.
struct FileEntry {
  std::unique_ptr<TdmDocument> document;
  std::vector<uint64_t> groupIds, channelIds;
};
// What a group or channel handle stands for: the id of its file and the index inside that file's
// document. It must not outlive the file's entry, because lookups fetch the file with `at`, which
// throws when the id is gone.
struct Place {
  uint64_t file;
  size_t index;
};

// Handles are registry keys, never addresses: a made-up one is looked up, not followed.
struct Registry {
  std::mutex mutex;
  // One counter serves files, groups and channels and only goes up, so a closed handle is not
  // given out again and a handle of one kind is not found among another. It starts above 0, so a
  // null handle matches nothing.
  uint64_t nextId = 0x7D30;
  std::map<uint64_t, FileEntry> files;
  std::map<uint64_t, Place> groups, channels;
};

// Destroyed when the library is unloaded or the process ends: open files lose their working
// files then, and a .tdm never saved stays unwritten.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

template <typename Handle>
uint64_t KeyOf(Handle handle) { return reinterpret_cast<uintptr_t>(handle); }
template <typename Handle>
Handle HandleOf(uint64_t key) { return reinterpret_cast<Handle>(static_cast<uintptr_t>(key)); }

// Runs a call under the registry's lock. A call answering DDC_IOError or DDC_CannotCreateFile
// leaves errno at the system's reason of the file step that failed (EIO when it gave none).
template <typename Body>
int32_t Guarded(Body body) {
  int32_t result = DDC_UnexpectedError;
  int error = 0;
  try {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Cleared so that a reason left over from before this call is not reported as this call's.
    errno = 0;
    result = body(registry);
    // Read before the lock is released, since later steps might change errno. It is handed back
    // only for the two file codes: a full disk leaves ENOSPC, while a 0 becomes EIO.
    error = errno;
  } catch (const std::bad_alloc&) {
    result = DDC_OutOfMemory;
  } catch (...) {
    result = DDC_UnexpectedError;
  }
  if (result == DDC_IOError || result == DDC_CannotCreateFile) errno = error != 0 ? error : EIO;
  return result;
}

// Looks the handle up, then goes through the file's entry to the document; null for an unknown
// handle. The document holds each channel through its own pointer, so adding channels does not
// move this one, but closing the file destroys it. Use the result only within the same guarded
// call.
TdmChannel* FindChannel(Registry& registry, DDCChannelHandle handle) {
  const auto place = registry.channels.find(KeyOf(handle));
  if (place == registry.channels.end()) return nullptr;
  return &registry.files.at(place->second.file).document->Channel(place->second.index);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower takes only unsigned char values or EOF; a UTF-8 byte above 127 could be negative as
    // a plain char, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

enum class BuiltIn { None, Name, Description, Unit, Minimum, Maximum };

// These names are reserved in any case: "NAME" means the built-in name, and a custom property
// cannot be created under it.
BuiltIn BuiltInOf(std::string_view property) {
  if (SameIgnoringCase(property, "name")) return BuiltIn::Name;
  if (SameIgnoringCase(property, "description")) return BuiltIn::Description;
  if (SameIgnoringCase(property, "unit_string")) return BuiltIn::Unit;
  if (SameIgnoringCase(property, "minimum")) return BuiltIn::Minimum;
  if (SameIgnoringCase(property, "maximum")) return BuiltIn::Maximum;
  return BuiltIn::None;
}

// Custom names match exactly, so "Offset" and "offset" are two properties. The pointer goes into
// the attribute vector and is invalid once another attribute is pushed.
TdmProperty* FindAttribute(TdmChannel& channel, std::string_view property) {
  for (TdmProperty& attribute : channel.attributes) {
    if (attribute.name == property) return &attribute;
  }
  return nullptr;
}

// The types a tagged value may have. DDC_Float and DDC_Timestamp are left out: a float exists only
// as channel data, and times have their own calls with components.
bool IsValueTag(int32_t tag) { return tag == DDC_Int32 || tag == DDC_Double || tag == DDC_String; }

// Takes the tagged value into `property` (whose type is set); false for a missing value.
bool TakeValue(TdmProperty& property, const void* value) {
  if (value == nullptr) return false;
  switch (property.type) {
    // memcpy puts no alignment demand on the caller's pointer.
    case DDC_Int32: std::memcpy(&property.integer, value, sizeof property.integer); return true;
    case DDC_Double: std::memcpy(&property.number, value, sizeof property.number); return true;
    // Reached for DDC_String, as callers let only the three value tags through. The text is copied
    // up to its terminating zero.
    default: property.text = static_cast<const char*>(value); return true;
  }
}

// Checks that a custom name is usable and sets it in `made` without touching the channel. The
// caller pushes `made` only after its own checks have passed, so a refused call adds nothing.
int32_t NewProperty(TdmChannel& channel, const char* property, TdmProperty& made) {
  if (property == nullptr || *property == '\0') return DDC_InvalidArgument;
  if (BuiltInOf(property) != BuiltIn::None || FindAttribute(channel, property) != nullptr)
    return DDC_PropertyAlreadyExists;
  made.name = property;
  return DDC_NoError;
}

// Widths of one value in a channel's spill by data type; 0 for texts.
size_t ValueWidth(int32_t type) {
  // The 0 is no usable width: texts take their own path, and time channels are refused before the
  // width is asked for.
  switch (type) {
    case DDC_Int32:
    case DDC_Float: return 4;
    case DDC_Double: return 8;
    default: return 0;
  }
}

constexpr size_t kChunkBytes = 1 << 20;

// Writes `count` items in chunks of about kChunkBytes; `put(i, chunk)` adds item i. All or
// nothing: a failed chunk rolls the spill back to where the call began.
template <typename Put>
int32_t AppendChunked(TdmSpill& spill, uint64_t count, Put put) {
  // The mark to return to. It is taken before the first chunk, so a rollback also drops the chunks
  // of this call that were already written.
  const uint64_t bytes = spill.Bytes(), values = spill.Count();
  std::string chunk;
  uint64_t inChunk = 0;
  for (uint64_t i = 0; i < count; ++i) {
    put(i, chunk);
    ++inChunk;
    // Goes on collecting until the chunk reaches 1 MiB or the last item is in. With 300000 doubles
    // that makes chunks of 131072, 131072 and 37856 values. An item is never split, so a long text
    // can take a chunk past the limit.
    if (chunk.size() < kChunkBytes && i + 1 < count) continue;
    if (spill.Append(chunk.data(), chunk.size(), inChunk) != DDC_NoError) {
      spill.RollBack(bytes, values);
      return DDC_IOError;
    }
    chunk.clear();
    inChunk = 0;
  }
  return DDC_NoError;
}

void AppendBytes(std::string& chunk, const void* data, size_t size) {
  chunk.append(static_cast<const char*>(data), size);
}

// Stores each text as a 32-bit length and its bytes, without the terminating zero: "ab" takes 6
// bytes, an empty text 4.
int32_t AppendTexts(TdmSpill& spill, const char* const* texts, uint64_t count) {
  // The whole batch is checked before anything is written, so a null in the last place refuses the
  // call with the spill untouched. The length limit also keeps the narrowing to 32 bits below
  // lossless.
  for (uint64_t i = 0; i < count; ++i) {
    if (texts[i] == nullptr || std::strlen(texts[i]) > UINT32_MAX) return DDC_InvalidArgument;
  }
  return AppendChunked(spill, count, [&](uint64_t i, std::string& chunk) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(texts[i]));
    AppendBytes(chunk, &length, sizeof length);
    AppendBytes(chunk, texts[i], length);
  });
}

// Copies the values byte for byte, which gives the little-endian layout of the spill only because
// the machine is little-endian too. `width` must be the size of one array element, as it is also
// the step between values.
int32_t AppendNumbers(TdmSpill& spill, const void* values, size_t width, uint64_t count) {
  const char* bytes = static_cast<const char*>(values);
  return AppendChunked(spill, count, [&](uint64_t i, std::string& chunk) {
    AppendBytes(chunk, bytes + i * width, width);
  });
}

}  // namespace

}  // namespace TdmWriter

using namespace TdmWriter;

extern "C" {

int32_t DDC_CreateFile(
    const char* path, const char* fileType, const char* name, const char* description,
    const char* title, const char* author, DDCFileHandle* file) {
  return Guarded([&](Registry& registry) -> int32_t {
    // The handle is set to null right after this check, so a caller whose later arguments are
    // refused is not left with an old value in it.
    if (file == nullptr) return DDC_InvalidArgument;
    *file = nullptr;
    // Null texts are refused here because the strings built from them below need a real pointer.
    // Only the path must also be non-empty.
    if (path == nullptr || fileType == nullptr || name == nullptr || description == nullptr ||
        title == nullptr || author == nullptr || *path == '\0')
      return DDC_InvalidArgument;
    if (!SameIgnoringCase(fileType, "TDM")) return DDC_InvalidFileType;
    std::unique_ptr<TdmDocument> document;
    // The id is drawn only once the document exists, so a failed creation leaves no entry in the
    // registry.
    const int32_t created = TdmDocument::Create(path, name, description, title, author, document);
    if (created != DDC_NoError) return created;
    const uint64_t id = registry.nextId++;
    registry.files[id].document = std::move(document);
    *file = HandleOf<DDCFileHandle>(id);
    return DDC_NoError;
  });
}

int32_t DDC_AddChannelGroup(
    DDCFileHandle file, const char* name, const char* description, DDCChannelGroupHandle* group) {
  return Guarded([&](Registry& registry) -> int32_t {
    const auto entry = registry.files.find(KeyOf(file));
    if (entry == registry.files.end()) return DDC_InvalidFileHandle;
    if (name == nullptr || description == nullptr || group == nullptr) return DDC_InvalidArgument;
    // The index counts within this document, while the id is unique in the whole registry; the
    // stored place joins the two.
    const size_t index = entry->second.document->AddGroup(name, description);
    const uint64_t id = registry.nextId++;
    registry.groups[id] = {entry->first, index};
    entry->second.groupIds.push_back(id);
    *group = HandleOf<DDCChannelGroupHandle>(id);
    return DDC_NoError;
  });
}

int32_t DDC_AddChannel(
    DDCChannelGroupHandle group, int32_t dataType, const char* name, const char* description,
    const char* unit, DDCChannelHandle* channel) {
  return Guarded([&](Registry& registry) -> int32_t {
    const auto place = registry.groups.find(KeyOf(group));
    if (place == registry.groups.end()) return DDC_InvalidChannelGroupHandle;
    // All five data types are allowed here, unlike for properties.
    if (dataType != DDC_Int32 && dataType != DDC_Float && dataType != DDC_Double &&
        dataType != DDC_String && dataType != DDC_Timestamp)
      return DDC_InvalidDataType;
    if (name == nullptr || description == nullptr || unit == nullptr || channel == nullptr)
      return DDC_InvalidArgument;
    FileEntry& entry = registry.files.at(place->second.file);
    size_t index;
    const int32_t added =
        entry.document->AddChannel(place->second.index, dataType, name, description, unit, index);
    // `index` has no initial value and is used only after success.
    if (added != DDC_NoError) return added;
    const uint64_t id = registry.nextId++;
    registry.channels[id] = {place->second.file, index};
    // Without this entry, closing the file would leave the channel's handle in the registry,
    // pointing to a file that is gone.
    entry.channelIds.push_back(id);
    *channel = HandleOf<DDCChannelHandle>(id);
    return DDC_NoError;
  });
}

// Overwrites a property that exists already. Built-in names are tried first and write to the
// channel's own fields; any other name must be among the custom attributes. Nothing is converted:
// the tag has to equal the property's type.
int32_t DDC_SetChannelPropertyV(
    DDCChannelHandle handle, const char* property, int32_t valueType, const void* value) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    if (property == nullptr || value == nullptr) return DDC_InvalidArgument;
    if (!IsValueTag(valueType)) return DDC_InvalidDataType;
    const BuiltIn builtIn = BuiltInOf(property);
    if (builtIn == BuiltIn::None) {
      TdmProperty* attribute = FindAttribute(*channel, property);
      if (attribute == nullptr) return DDC_PropertyDoesNotExist;
      // The type was fixed at creation. A time property ends here whatever the tag, since
      // DDC_Timestamp is not a value tag.
      if (attribute->type != valueType) return DDC_PropertyTypeMismatch;
      TakeValue(*attribute, value);
      return DDC_NoError;
    }
    const bool numeric = builtIn == BuiltIn::Minimum || builtIn == BuiltIn::Maximum;
    // The limits take only a double: an int32 tag for "minimum" is a mismatch, not a conversion.
    if (valueType != (numeric ? DDC_Double : DDC_String)) return DDC_PropertyTypeMismatch;
    // Taken into a temporary property so that the same tagged copy serves both texts and numbers
    // before the field is chosen.
    TdmProperty taken;
    taken.type = valueType;
    TakeValue(taken, value);
    switch (builtIn) {
      case BuiltIn::Name: channel->name = taken.text; break;
      case BuiltIn::Description: channel->description = taken.text; break;
      case BuiltIn::Unit: channel->unit = taken.text; break;
      case BuiltIn::Minimum: channel->minimum = taken.number; break;
      default: channel->maximum = taken.number;
    }
    return DDC_NoError;
  });
}

// Adds a custom property after the existing ones. The name is examined before the two types are
// compared, so a name already in use is reported as existing even when the types differ too.
int32_t DDC_CreateChannelPropertyV(
    DDCChannelHandle handle, const char* property, int32_t dataType, int32_t valueType,
    const void* value) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    if (!IsValueTag(dataType) || !IsValueTag(valueType)) return DDC_InvalidDataType;
    if (value == nullptr) return DDC_InvalidArgument;
    TdmProperty made;
    const int32_t named = NewProperty(*channel, property, made);
    if (named != DDC_NoError) return named;
    if (valueType != dataType) return DDC_PropertyTypeMismatch;
    made.type = dataType;
    TakeValue(made, value);
    channel->attributes.push_back(std::move(made));
    return DDC_NoError;
  });
}

// Answers 1 or 0 through `exists`. Built-in names count as present even while the channel's
// minimum or maximum has no value.
int32_t DDC_ChannelPropertyExists(
    DDCChannelHandle handle, const char* property, int32_t* exists) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    if (property == nullptr || exists == nullptr) return DDC_InvalidArgument;
    *exists = BuiltInOf(property) != BuiltIn::None || FindAttribute(*channel, property) != nullptr;
    return DDC_NoError;
  });
}

// The one way to give a channel a time property. It follows the same order as the tagged call: the
// name first, then the value, and the push last, so an impossible date such as 30 February adds
// nothing.
int32_t DDC_CreateChannelPropertyTimestampComponents(
    DDCChannelHandle handle, const char* property, uint32_t year, uint32_t month, uint32_t day,
    uint32_t hour, uint32_t minute, uint32_t second, double milliseconds) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    TdmProperty made;
    const int32_t named = NewProperty(*channel, property, made);
    if (named != DDC_NoError) return named;
    const auto time = TimeFromComponents(year, month, day, hour, minute, second, milliseconds);
    if (!time) return DDC_InvalidArgument;
    made.type = DDC_Timestamp;
    made.time = *time;
    channel->attributes.push_back(std::move(made));
    return DDC_NoError;
  });
}

int32_t DDC_GetDataType(DDCChannelHandle handle,
                                                               int32_t* dataType) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    if (dataType == nullptr) return DDC_InvalidArgument;
    *dataType = channel->type;
    return DDC_NoError;
  });
}

int32_t DDC_AppendDataValues(DDCChannelHandle handle,
                                                                    const void* values,
                                                                    uint64_t count) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    // Times come as separate component arrays, so a single value array cannot feed a time channel.
    // This is tested before the count, so even an empty append of the wrong kind is refused.
    if (channel->type == DDC_Timestamp) return DDC_WrongAppendKind;
    // An empty append succeeds, and `values` may then be null.
    if (count == 0) return DDC_NoError;
    if (values == nullptr) return DDC_InvalidArgument;
    if (channel->type == DDC_String)
      return AppendTexts(channel->spill, static_cast<const char* const*>(values), count);
    return AppendNumbers(channel->spill, values, ValueWidth(channel->type), count);
  });
}

// Works in two passes: every row is converted first and only then written. One row out of range
// therefore refuses the whole batch before the spill has changed.
int32_t DDC_AppendDataValuesTimestampComponents(
    DDCChannelHandle handle, const uint32_t* years, const uint32_t* months, const uint32_t* days,
    const uint32_t* hours, const uint32_t* minutes, const uint32_t* seconds,
    const double* milliseconds, uint64_t count) {
  return Guarded([&](Registry& registry) -> int32_t {
    TdmChannel* channel = FindChannel(registry, handle);
    if (channel == nullptr) return DDC_InvalidChannelHandle;
    if (channel->type != DDC_Timestamp) return DDC_WrongAppendKind;
    if (count == 0) return DDC_NoError;
    if (years == nullptr || months == nullptr || days == nullptr || hours == nullptr ||
        minutes == nullptr || seconds == nullptr || milliseconds == nullptr)
      return DDC_InvalidArgument;
    // Kept between calls: a batch's times would otherwise take fresh pages each call.
    constexpr size_t kKeptTimes = 65'536;
    thread_local std::vector<TdmTime> times;
    // Shrinking keeps the capacity, so later batches of similar size need no new memory. The limit
    // of 65536 times comes to 1 MiB at 16 bytes each.
    times.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      const auto time = TimeFromComponents(years[i], months[i], days[i], hours[i], minutes[i],
                                           seconds[i], milliseconds[i]);
      if (!time) return DDC_InvalidArgument;
      times[i] = *time;
    }
    const int32_t result = AppendChunked(channel->spill, count, [&](uint64_t i, std::string& chunk) {
      const TdmTime& time = times[i];
      // The fraction goes first, then the seconds, 8 bytes each. They are added one by one so that
      // the stored order is spelled out here.
      AppendBytes(chunk, &time.fraction, sizeof time.fraction);
      AppendBytes(chunk, &time.seconds, sizeof time.seconds);
    });
    // A buffer beyond the export's batches is not kept.
    if (times.capacity() > kKeptTimes) std::vector<TdmTime>().swap(times);
    return result;
  });
}

// The registry's lock is held for the whole save, so calls from other threads wait until it has
// ended. The entry stays registered whatever the result, and the file's handles remain valid until
// it is closed.
int32_t DDC_SaveFile(DDCFileHandle file) {
  return Guarded([&](Registry& registry) -> int32_t {
    const auto entry = registry.files.find(KeyOf(file));
    if (entry == registry.files.end()) return DDC_InvalidFileHandle;
    return entry->second.document->Save();
  });
}

// Closing does not save. Handles of the file and of its groups and channels are unknown from here
// on, so a second close answers DDC_InvalidFileHandle.
int32_t DDC_CloseFile(DDCFileHandle file) {
  return Guarded([&](Registry& registry) -> int32_t {
    const auto entry = registry.files.find(KeyOf(file));
    if (entry == registry.files.end()) return DDC_InvalidFileHandle;
    for (uint64_t id : entry->second.groupIds) registry.groups.erase(id);
    for (uint64_t id : entry->second.channelIds) registry.channels.erase(id);
    // Comes last because the id lists just walked live in this entry. Erasing it destroys the
    // document, whose destructor removes the working files.
    registry.files.erase(entry);
    return DDC_NoError;
  });
}

}  // extern "C"
