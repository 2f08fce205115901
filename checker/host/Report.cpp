/*
 * Turns events in the check host into tab-separated lines and writes them straight to the report
 * descriptor. The line builders go through sendLine to sendRaw, which keeps no buffer, so a line
 * is handed over before the code after it can crash. call and done bracket one call into the
 * connector: between them g_call holds its name, which the string tracking uses to say who did
 * something.
 */
#include "Report.h"

#include "../Protocol.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>
#include <unistd.h>

namespace check {

const char* volatile g_call = "";
const char* g_check = "";

namespace {

// Tabs and line breaks in a connector's text would break the line apart.
std::string field(std::string text)
{
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return text;
}

} // namespace

void sendRaw(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        // One write may take only part of the text, so the loop moves on by the count returned.
        const ssize_t n = ::write(kReportFd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void sendLine(const std::string& line) { sendRaw((line + "\n").c_str()); }

void call(const char* name)
{
    // Only the pointer is kept, so `name` must outlive the call, as a string literal does.
    g_call = name;
    sendLine(std::string("CALL\t") + name);
}

void done(const char* name, HRESULT hr, long long micros, char info, long long delayMicros,
          const std::string& description)
{
    // For 80004005, 1500 microseconds, info '-' and no delay this holds
    // "\t80004005\t1500\t-\t0\t".
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "\t%08X\t%lld\t%c\t%lld\t", static_cast<unsigned>(hr), micros, info,
                  delayMicros);
    sendLine(std::string("DONE\t") + name + buffer + toHex(description));
    g_call = "";
}

void read(const char* field, unsigned slot, const std::string& value)
{
    sendLine(std::string("READ\t") + field + "\t" + std::to_string(slot) + "\t" + value);
}

void said(const char* call, int32_t code, const std::string& text)
{
    sendLine(std::string("SAID\t") + call + "\t" + std::to_string(code) + "\t" + toHex(text));
}

void stage(const char* name)
{
    sendLine(std::string("STAGE\t") + name);
    // One line back, "GO": the terminal plays the stage now.
    char c = 0;
    while (::read(kControlFd, &c, 1) == 1 && c != '\n') {
    }
}

void find(const char* verdict, const char* check, const std::string& call, HRESULT hr, const std::string& what,
          const std::string& hint)
{
    char code[16];
    std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
    sendLine(std::string("FIND\t") + verdict + "\t" + check + "\t" + field(call) + "\t" + code + "\t" + field(what) +
             "\t" + field(hint));
}

void findOnce(const char* verdict, const char* check, const std::string& call, HRESULT hr, const std::string& what,
              const std::string& hint)
{
    // The key leaves out verdict and hr.
    static std::set<std::tuple<std::string, std::string, std::string>> said;
    if (said.emplace(check, call, what).second)
        find(verdict, check, call, hr, what, hint);
}

} // namespace check
