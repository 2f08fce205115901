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
// `delayMicros`: how long the connector's threads waited for a busy CPU during the call;
// `description`: the error info's, when it left some.
void done(const char* name, HRESULT hr, long long micros, char info, long long delayMicros = 0,
          const std::string& description = {});
// A response field as read ("i:3", "t:" + hex of its UTF-8, "n:" when unwritten).
void read(const char* field, unsigned slot, const std::string& value);
// What GetErrorDescription said after `call` returned `code`.
void said(const char* call, int32_t code, const std::string& text);
// Tells the checker that the terminal may now play `name`, and waits until it does.
void stage(const char* name);
void find(const char* verdict, const char* check, const std::string& call, HRESULT hr, const std::string& what,
          const std::string& hint);
// As find, once per (check, call, what) in this process: a cycle repeats what it found.
void findOnce(const char* verdict, const char* check, const std::string& call, HRESULT hr, const std::string& what,
              const std::string& hint);

// Async-signal-safe: writes `text` as it is.
void sendRaw(const char* text);

} // namespace check
