// Between the halves of a Wine host. In the 64-bit host the Unix half (the
// channel, the trust rule) and the Win32 half (COM, OLE automation, the crash
// filter) cannot include each other's headers, so they meet on plain C types
// here; the 32-bit server, a Windows program, uses the COM part the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- COM, in both hosts (Win32Com.cpp) ---- */

// Joins a single-threaded apartment and ends the process at an unhandled
// exception, after its last words; 0 on success.
int win_start(void);
void win_stop(void);

// Objects are interface pointers; ids are 16-byte GUIDs. Without `object`, the
// two creators only get the class object ready (the DLL loaded, the EXE started).
// A class object of Wine's COM: in process (context 1) or from a local server (4); kept for later creations.
int32_t win_create(const void* clsid, const void* iid, uint32_t context, void** object);
// A class object from the DLL at `path` (UTF-16, NUL-terminated) itself, loaded
// here and kept. A failure of the DLL's own says why in `why` (UTF-8).
int32_t win_create_from_dll(const uint16_t* path, const void* clsid, const void* iid, void** object, char* why,
                            size_t whySize);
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

// The system's text for a status (UTF-8, no line break); empty when it has none.
void win_status_text(int32_t status, char* text, size_t size);

// Stops Wine's RPC service of the prefix (its next client starts it afresh); 0 on success.
int win_restart_rpc_service(void);

// Implemented by each program: what the crash filter says as the process ends.
void unix_last_words(const char* text);

/* ---- The prefix's registry and processes, in the 64-bit host alone (Win32Classes.cpp) ---- */

// The program's arguments as the Unix side wrote them (in the Unix character set), taken
// from the wide command line: the narrow argv of a Winelib main is in the ANSI code page,
// where a path's "ü" is lost. `argument` (of `size` bytes) gets argument `index`; 0 when
// there is one, -1 past the last.
int win_unix_argument(int index, char* argument, size_t size);

enum { WIN_CLASS_NONE = 0, WIN_CLASS_DLL = 1, WIN_CLASS_EXE = 2, WIN_CLASS_DOTNET = 3 };

// How the prefix serves a class, as its installer registered it.
typedef struct WinClass {
    int kind;               // WIN_CLASS_*
    int view;               // 64 or 32: the registry view that names it
    char windowsPath[1024]; // the DLL, the EXE, or the .NET assembly's file (UTF-8); empty when unknown
    char unixPath[4096];    // the same for Linux; empty when Wine gives it none
    char assembly[512];     // .NET: the assembly, its class and the runtime version it asks for
    char className[512];
    char runtimeVersion[64];
    char problem[512];            // why the file is not known, when it is not
    char unusedLocalServer[1024]; // an EXE registered beside an in-process server, which COM does not use
} WinClass;

// 1 when the prefix registers `clsid` in either view (the 64-bit one first), 0 when not.
int win_find_class(const void* clsid, WinClass* found);

// Before the first local server is made (`server`, its Windows path, for the
// messages): every process this host starts from now on ends with it.
int win_hold_local_servers(const char* server);
// After a call failed with `status`: 1 when it failed because a local server
// faulted or went away, with `words` to say so.
int win_local_server_failed(int32_t status, char* words, size_t size);
// Ends the local servers now (one failed): each is asked to quit, as a server
// ends that revokes its classes, and ended after `graceMs` if it is still there.
void win_end_local_servers(uint32_t graceMs);
// At this host's end, once its objects are released: a server that another of
// our hosts in the prefix may use is left to its own lifetime; otherwise each is
// given a moment to end by itself, then asked to quit, and ended after `graceMs`.
void win_leave_local_servers(uint32_t graceMs);

// Starts the Windows program at `program` (a Unix path) with the socket `channel`
// and the socket `side` as handles it inherits, named on its command line, then
// `more` (blank-separated words); it ends when this process ends. 0 on success,
// else `why` says what went wrong.
int win_start_server(const char* program, int channel, int side, const char* more, void** process, char* why,
                     size_t size);
// Waits for a process started so, and gives its exit code.
uint32_t win_wait_process(void* process);

// Registers the type library at `path` (a Unix path) unless every interface it
// declares is registered for marshalling in both registry views; 0 on success.
int win_register_typelib(const char* path, char* said, size_t size);

#ifdef __cplusplus
}
#endif
