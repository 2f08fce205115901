// The check host's side of the protocol (checker/Protocol.h).
#pragma once

#include <comrt/comrt.h>

#include <string>

namespace check {

// The call into the connector going on now, for what the string checks and a crash say.
extern const char* volatile g_call;
// The check of the group this process runs, for what a call's own failure says.
extern const char* g_check;

void sendLine(const std::string& line);
void call(const char* name);
void done(const char* name, HRESULT hr, long long micros, char info);
void find(const char* verdict, const char* check, const std::string& call, HRESULT hr, const std::string& what,
          const std::string& hint);
// As find, once per (check, call, what) in this process: a cycle repeats what it found.
void findOnce(const char* verdict, const char* check, const std::string& call, HRESULT hr, const std::string& what,
              const std::string& hint);

// Async-signal-safe: writes `text` as it is.
void sendRaw(const char* text);

} // namespace check
