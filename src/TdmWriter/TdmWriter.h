#pragma once
// The C interface of libtdmwriter.so: writes a TDM pair (.tdm XML header, .tdx values),
// layout in docs/tdm-format.md. Every call answers 0 or one of the negative codes below and
// never lets an exception out. Handles are opaque tokens checked against the library's
// registry; a stale or made-up handle gets its code, never a crash. Texts are UTF-8. Calls
// may come from any thread; the library serialises them.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DDCFileToken* DDCFileHandle;
typedef struct DDCChannelGroupToken* DDCChannelGroupHandle;
typedef struct DDCChannelToken* DDCChannelHandle;

// Data-type codes of channels and properties.
enum {
  DDC_Int32 = 3,
  DDC_Float = 9,
  DDC_Double = 10,
  DDC_String = 23,
  DDC_Timestamp = 30
};

// Result codes. -6204 belongs to the program's loader (library or entry point missing);
// the library itself never answers it. A call that answers DDC_IOError or
// DDC_CannotCreateFile leaves errno at the system's reason of the file step that failed
// (EIO when the system gave none), for the caller to read right after the call.
enum {
  DDC_NoError = 0,
  DDC_OutOfMemory = -6201,
  DDC_InvalidArgument = -6202,
  DDC_InvalidDataType = -6203,
  DDC_LibraryNotLoaded = -6204,
  DDC_InvalidFileHandle = -6206,
  DDC_InvalidChannelGroupHandle = -6207,
  DDC_InvalidChannelHandle = -6208,
  DDC_InvalidFileType = -6209,
  DDC_IOError = -6210,
  DDC_PropertyDoesNotExist = -6211,
  DDC_PropertyAlreadyExists = -6212,
  DDC_PropertyTypeMismatch = -6213,
  DDC_WrongAppendKind = -6214,
  DDC_CannotCreateFile = -6215,
  DDC_UnexpectedError = -6299
};

// A new file object for the .tdm `path` (file type "TDM"); its hidden working files are
// created in the destination folder now. Nothing reaches `path` before DDC_SaveFile.
int32_t DDC_CreateFile(const char* path, const char* fileType, const char* name,
                       const char* description, const char* title, const char* author,
                       DDCFileHandle* file);
int32_t DDC_AddChannelGroup(DDCFileHandle file, const char* name, const char* description,
                            DDCChannelGroupHandle* group);
int32_t DDC_AddChannel(DDCChannelGroupHandle group, int32_t dataType, const char* name,
                       const char* description, const char* unit, DDCChannelHandle* channel);

// The two V calls take their value tagged with its type: `valueType` DDC_Int32 (`value`
// points to an int32_t), DDC_Double (to a double) or DDC_String (`value` is the UTF-8 text).
// A tag that does not fit the property is refused with DDC_PropertyTypeMismatch.
// Set: an existing property; the built-in ones (name, description, unit_string: strings;
// minimum, maximum: doubles) match regardless of case and always exist.
int32_t DDC_SetChannelPropertyV(DDCChannelHandle channel, const char* property,
                                int32_t valueType, const void* value);
// Create: a new custom property of `dataType` (DDC_Int32, DDC_Double or DDC_String).
int32_t DDC_CreateChannelPropertyV(DDCChannelHandle channel, const char* property,
                                   int32_t dataType, int32_t valueType, const void* value);
int32_t DDC_ChannelPropertyExists(DDCChannelHandle channel, const char* property,
                                  int32_t* exists);
// A new time property from UTC components; milliseconds in [0, 1000).
int32_t DDC_CreateChannelPropertyTimestampComponents(DDCChannelHandle channel,
                                                     const char* property, uint32_t year,
                                                     uint32_t month, uint32_t day,
                                                     uint32_t hour, uint32_t minute,
                                                     uint32_t second, double milliseconds);
int32_t DDC_GetDataType(DDCChannelHandle channel, int32_t* dataType);
// `values` is an array of the channel's type: int32_t, float, double, or const char*
// (UTF-8 texts). Time channels take DDC_AppendDataValuesTimestampComponents.
int32_t DDC_AppendDataValues(DDCChannelHandle channel, const void* values, uint64_t count);
int32_t DDC_AppendDataValuesTimestampComponents(DDCChannelHandle channel, const uint32_t* years,
                                                const uint32_t* months, const uint32_t* days,
                                                const uint32_t* hours, const uint32_t* minutes,
                                                const uint32_t* seconds,
                                                const double* milliseconds, uint64_t count);
// Writes the pair: temporaries synced, an older .tdm removed, .tdx then .tdm renamed in,
// the folder synced.
int32_t DDC_SaveFile(DDCFileHandle file);
// Releases the file object and its handles, removing its working files.
int32_t DDC_CloseFile(DDCFileHandle file);

#ifdef __cplusplus
}
#endif
