// Between the two halves of the Wine host: the Unix half (the channel, the
// protocol, libffi) and the Win32 half (COM, OLE automation, the crash filter)
// cannot include each other's headers, so they meet on plain C types here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Joins a single-threaded apartment and ends the process at an unhandled
// exception, after its last words; 0 on success.
int win_start(void);
void win_stop(void);

// COM in the prefix: objects are interface pointers; ids are 16-byte GUIDs.
int32_t win_create(const void* clsid, const void* iid, void** object);
int32_t win_query(void* object, const void* iid, void** part);
uint32_t win_add_ref(void* object);
uint32_t win_release(void* object);

// OLE automation strings, as the DLL allocates and frees them.
void* win_string(const uint16_t* units, uint32_t count);
void win_free_string(void* text);
uint32_t win_string_length(void* text);

// Takes the thread's error information: 1 with its description and source as
// strings (freed with win_free_string) and its GUID, 0 when there is none.
int win_take_error_info(void** description, void** source, void* guid);
void win_clear_error_info(void);

// The DLL registered for `clsid` in the prefix, as a Windows and as a Unix path
// (UTF-8, NUL-terminated); 0 when the class is not registered there.
int win_class_library(const void* clsid, char* windowsPath, size_t windowsSize, char* unixPath, size_t unixSize);

// Implemented by the Unix half: what the crash filter says as the process ends.
void unix_last_words(const char* text);

#ifdef __cplusplus
}
#endif
