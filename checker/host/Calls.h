// Calling a connector's objects by slot, as the tester's compiled calls do,
// but looking first: a null slot or one that points at no code is named, not
// called; each call is announced, timed and classified for the checker, and
// an exception that escapes it is caught here and named.
#pragma once

#include "Report.h"

#include <comrt/comrt.h>

#include <chrono>
#include <string>

namespace check {

// Thrown inside the host when a table is not where the tester calls it: the group cannot go on.
struct TableBroken {
    std::string what;
};

struct Outcome {
    HRESULT hr = E_UNEXPECTED;
    bool ran = false;   // the slot held code and was called
    bool threw = false; // an exception escaped it
};

void** vtableOf(void* object);
// Whether `function` lies in an executable mapping of this process.
bool isCode(const void* function);
// What escaped: "std::runtime_error: socket closed".
std::string escapedException();
// Takes the thread's error info after a call: 'I' failed with it, 'N' failed
// without, 'L' succeeded but left some, '-' neither; and its description. A call
// that the death of the connector's host ended (a Windows DLL under Wine) is a
// failure of `name`, said in the words of the error info.
struct ErrorInfoSeen {
    char info = '-';
    std::string description;
};
ErrorInfoSeen errorInfoAfter(HRESULT hr, const char* name);
// Microseconds that this process's threads, and those of the processes it
// started (a connector's hosts), have waited for a CPU: what a busy machine adds
// to a call, apart from what the connector itself takes.
long long cpuWaitMicros();

// Calls slot `slot` of `object` as HRESULT(object, args...), named `name` in what is reported.
template <class... Args>
Outcome invoke(const char* name, void* object, unsigned slot, Args... args)
{
    Outcome outcome;
    void* function = vtableOf(object)[slot];
    if (!function) {
        findOnce("FAIL", "contract slots", name, S_OK, "slot " + std::to_string(slot) + " is null",
                 "every slot the tester calls must hold a function; fill the slot or answer E_NOTIMPL there");
        return outcome;
    }
    if (!isCode(function)) {
        findOnce("FAIL", "contract slots", name, S_OK,
                 "slot " + std::to_string(slot) +
                     " does not point at code: the table is shorter than the tester "
                     "expects, or the slot was never filled",
                 "count the table's slots against the contract: IUnknown's 3, IDispatch's 4, then every operation");
        return outcome;
    }
    SetErrorInfo(0, nullptr);
    call(name);
    const long long waitedBefore = cpuWaitMicros();
    const auto start = std::chrono::steady_clock::now();
    try {
        outcome.hr = reinterpret_cast<HRESULT (*)(void*, Args...)>(function)(object, args...);
        outcome.ran = true;
    } catch (...) {
        outcome.threw = true;
        outcome.ran = true;
        outcome.hr = RPC_E_SERVERFAULT;
        findOnce("FAIL", "exceptions", name, RPC_E_SERVERFAULT, "a C++ exception escaped (" + escapedException() + ")",
                 "catch it in the method and return a failure HRESULT with error info; in process the tester "
                 "would show its text as if it were a proper failure");
    }
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const ErrorInfoSeen seen = outcome.threw ? ErrorInfoSeen{'I', {}} : errorInfoAfter(outcome.hr, name);
    done(name, outcome.hr, micros, seen.info, cpuWaitMicros() - waitedBefore, seen.description);
    return outcome;
}

} // namespace check
