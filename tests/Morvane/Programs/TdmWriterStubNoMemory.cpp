// A TDM writer library that runs out of memory when it saves: every call but DDC_SaveFile
// succeeds (and writes nothing), DDC_SaveFile answers DDC_OutOfMemory as the library does when an
// allocation fails.
#include "TdmWriter/TdmWriter.h"

namespace {

// The addresses of these three variables serve as the handles: they are distinct, never null and
// valid as long as the library is loaded. The values are not used, and all files, groups and
// channels share the same three handles.
int file;
int group;
int channel;

}  // namespace

extern "C" {
int32_t DDC_CreateFile(const char*, const char*, const char*, const char*, const char*, const char*,
                       DDCFileHandle* handle) {
  *handle = reinterpret_cast<DDCFileHandle>(&file);
  return DDC_NoError;
}
int32_t DDC_AddChannelGroup(DDCFileHandle, const char*, const char*, DDCChannelGroupHandle* handle) {
  *handle = reinterpret_cast<DDCChannelGroupHandle>(&group);
  return DDC_NoError;
}
int32_t DDC_AddChannel(DDCChannelGroupHandle, int32_t, const char*, const char*, const char*,
                       DDCChannelHandle* handle) {
  *handle = reinterpret_cast<DDCChannelHandle>(&channel);
  return DDC_NoError;
}
int32_t DDC_SetChannelPropertyV(DDCChannelHandle, const char*, int32_t, const void*) { return DDC_NoError; }
int32_t DDC_CreateChannelPropertyV(DDCChannelHandle, const char*, int32_t, int32_t, const void*) {
  return DDC_NoError;
}
// Reports each property as present, whatever the name, so a caller that asks first is never told
// to create one.
int32_t DDC_ChannelPropertyExists(DDCChannelHandle, const char*, int32_t* exists) {
  *exists = 1;
  return DDC_NoError;
}
int32_t DDC_CreateChannelPropertyTimestampComponents(DDCChannelHandle, const char*, uint32_t, uint32_t, uint32_t,
                                                     uint32_t, uint32_t, uint32_t, double) {
  return DDC_NoError;
}
// Answers double for each channel, regardless of the type it was added with.
int32_t DDC_GetDataType(DDCChannelHandle, int32_t* dataType) {
  *dataType = DDC_Double;
  return DDC_NoError;
}
int32_t DDC_AppendDataValues(DDCChannelHandle, const void*, uint64_t) { return DDC_NoError; }
int32_t DDC_AppendDataValuesTimestampComponents(DDCChannelHandle, const uint32_t*, const uint32_t*, const uint32_t*,
                                                const uint32_t*, const uint32_t*, const uint32_t*, const double*,
                                                uint64_t) {
  return DDC_NoError;
}
// The failure comes only after creating, describing and filling the file have succeeded, so a
// caller meets it with its data already handed over.
int32_t DDC_SaveFile(DDCFileHandle) { return DDC_OutOfMemory; }
// Closing still succeeds, so the save remains the one error a caller sees.
int32_t DDC_CloseFile(DDCFileHandle) { return DDC_NoError; }
}
