// Message texts for status codes, worded as the platform's documentation of
// system error codes words them, so that a log reads as a technician who knows
// the platform expects: the runtime's own codes, and those a connector meets
// and returns (its files, serial ports and sockets, as HRESULT_FROM_WIN32
// values, and the common COM, automation and RPC codes).
#include <comrt/com.h>

#include "WineSupport.h"

#include <string>

#include <iterator>

namespace {

// One row of the table: a status and the words for it. Rows need no order, because CoGetStatusText
// compares them one by one, but no two may hold the same status, which the static_assert after the
// table enforces. It is a plain aggregate of constants, so the whole table can be built at compile
// time.
struct StatusText {
    // The full HRESULT, with its failure bit and facility, not the bare system error code. The row
    // for win32(2) holds 0x80070002, so a caller that has a plain 2 must convert it first or it
    // will not match that row.
    HRESULT status;
    // A string literal, so it lasts as long as the program and CoGetStatusText can hand it out
    // without a copy; callers must not free it. Some texts end in a full stop and others do not
    // ("Access is denied." but "Invalid pointer"), which matters to code that puts one inside a
    // longer sentence.
    const char* text;
};

// Puts a system error code in the low 16 bits under the failure bit and facility 7: 2 becomes
// 0x80070002, 1460 (0x5B4) becomes 0x800705B4 and 10061 (0x274D) becomes 0x8007274D. It is
// constexpr because the rows that use it belong to a compile-time table.
constexpr HRESULT win32(uint32_t code) { return HRESULT_FROM_WIN32(code); }

// The groups serve the reader only; the lookup ignores them. Before adding a row, look for the
// same value under another spelling: E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG are
// the HRESULT forms of 5, 6, 14 and 87, so win32(5) beside E_ACCESSDENIED would stop the build.
// Two codes may share one text, as 1231 and 1232 do. Values from 0x80000000 up go through
// makeHResult, since such a literal is unsigned and braces refuse to narrow it to a signed
// HRESULT. COMRT_E_NO_DOTNET has no row, because its text depends on the Wine found at run time.
constexpr StatusText kTexts[] = {
    {S_OK, "The operation completed successfully."},

    // Generic COM codes.
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {makeHResult(0x8000000A), "The data necessary to complete this operation is not yet available."}, // E_PENDING
    {makeHResult(0x8000000B), "The operation attempted to access data outside the valid range"},      // E_BOUNDS
    {makeHResult(0x8000000C), "A concurrent or interleaved operation changed the state of the object, invalidating "
                              "this operation."},                            // E_CHANGED_STATE
    {makeHResult(0x8000000E), "A method was called at an unexpected time."}, // E_ILLEGAL_METHOD_CALL

    // Files and paths, access and sharing, handles and parameters.
    {win32(1), "Incorrect function."},
    {win32(2), "The system cannot find the file specified."},
    {win32(3), "The system cannot find the path specified."},
    {win32(4), "The system cannot open the file."},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {win32(8), "Not enough memory resources are available to process this command."},
    {win32(12), "The access code is invalid."},
    {win32(13), "The data is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {win32(15), "The system cannot find the drive specified."},
    {win32(19), "The media is write protected."},
    {win32(32), "The process cannot access the file because it is being used by another process."},
    {win32(33), "The process cannot access the file because another process has locked a portion of the file."},
    {win32(38), "Reached the end of the file."},
    {win32(50), "The request is not supported."},
    {win32(53), "The network path was not found."},
    {win32(80), "The file exists."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {win32(109), "The pipe has been ended."},
    {win32(110), "The system cannot open the device or file specified."},
    {win32(122), "The data area passed to a system call is too small."},
    {win32(123), "The filename, directory name, or volume label syntax is incorrect."},
    {win32(126), "The specified module could not be found."},
    {win32(127), "The specified procedure could not be found."},
    {win32(170), "The requested resource is in use."},
    {win32(183), "Cannot create a file when that file already exists."},
    {win32(232), "The pipe is being closed."},
    {win32(267), "The directory name is invalid."},
    {win32(1168), "Element not found."},
    {win32(1223), "The operation was canceled by the user."},

    // Devices and the serial port: not ready or not connected, time-outs, aborted operations.
    {win32(20), "The system cannot find the device specified."},
    {win32(21), "The device is not ready."},
    {win32(22), "The device does not recognize the command."},
    {win32(23), "Data error (cyclic redundancy check)."},
    {win32(24), "The program issued a command but the command length is incorrect."},
    {win32(29), "The system cannot write to the specified device."},
    {win32(30), "The system cannot read from the specified device."},
    {win32(31), "A device attached to the system is not functioning."},
    {win32(55), "The specified network resource or device is no longer available."},
    {win32(121), "The semaphore timeout period has expired."},
    {win32(258), "The wait operation timed out."},
    {win32(995), "The I/O operation has been aborted because of either a thread exit or an application request."},
    {win32(996), "Overlapped I/O event is not in a signaled state."},
    {win32(997), "Overlapped I/O operation is in progress."},
    {win32(1117), "The request could not be performed because of an I/O device error."},
    {win32(1120), "A serial I/O operation was completed by another write to the serial port. (The "
                  "IOCTL_SERIAL_XOFF_COUNTER reached zero.)"},
    {win32(1121), "A serial I/O operation completed because the timeout period expired. (The "
                  "IOCTL_SERIAL_XOFF_COUNTER did not reach zero.)"},
    {win32(1167), "The device is not connected."},
    {win32(1460), "This operation returned because the timeout period expired."},

    // The network, as Win32 and as Winsock codes.
    {win32(1225), "The remote computer refused the network connection."},
    {win32(1231), "The network location cannot be reached. For information about network troubleshooting, see "
                  "Windows Help."},
    {win32(1232), "The network location cannot be reached. For information about network troubleshooting, see "
                  "Windows Help."},
    {win32(1236), "The network connection was aborted by the local system."},
    {win32(10013), "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {win32(10048), "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {win32(10049), "The requested address is not valid in its context."},
    {win32(10050), "A socket operation encountered a dead network."},
    {win32(10051), "A socket operation was attempted to an unreachable network."},
    {win32(10053), "An established connection was aborted by the software in your host machine."},
    {win32(10054), "An existing connection was forcibly closed by the remote host."},
    {win32(10057), "A request to send or receive data was disallowed because the socket is not connected and (when "
                   "sending on a datagram socket using a sendto call) no address was supplied."},
    {win32(10058), "A request to send or receive data was disallowed because the socket had already been shut down "
                   "in that direction with a previous shutdown call."},
    {win32(10060), "A connection attempt failed because the connected party did not properly respond after a period "
                   "of time, or established connection failed because connected host has failed to respond."},
    {win32(10061), "No connection could be made because the target machine actively refused it."},
    {win32(10064), "A socket operation failed because the destination host was down."},
    {win32(10065), "A socket operation was attempted to an unreachable host."},
    {win32(11001), "No such host is known."},
    {win32(11002), "This is usually a temporary error during hostname resolution and means that the local server did "
                   "not receive a response from an authoritative server."},
    {win32(11004), "The requested name is valid, but no data of the requested type was found."},

    // Activation and the registry.
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {makeHResult(0x80040112), "Class is not licensed for use"}, // CLASS_E_NOTLICENSED
    {makeHResult(0x80040150), "Could not read key from registry"},
    {makeHResult(0x80040151), "Could not write key to registry"},
    {makeHResult(0x80040152), "Could not find the key in the registry"},
    {REGDB_E_INVALIDVALUE, "Invalid value for registry"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {makeHResult(0x80040155), "Interface not registered"},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {makeHResult(0x800401F1), "CoInitialize has already been called."},
    {makeHResult(0x800401F2), "Class of object cannot be determined"},
    {makeHResult(0x800401F3), "Invalid class string"},
    {makeHResult(0x800401F4), "Invalid interface string"},
    {makeHResult(0x800401F5), "Application not found"},
    {makeHResult(0x800401F6), "Application cannot be run more than once"},
    {makeHResult(0x800401F7), "Some error in application program"},
    {CO_E_DLLNOTFOUND, "DLL for class not found"},
    {CO_E_ERRORINDLL, "Error in the DLL"},
    {makeHResult(0x800401FA), "Application was written for another operating system"},
    {CO_E_OBJNOTREG, "Object is not registered"},
    {CO_E_OBJISREG, "Object is already registered"},
    {makeHResult(0x800401FD), "Object is not connected to server"},
    {makeHResult(0x800401FE), "Application was launched but it didn't register a class factory"},
    {makeHResult(0x800401FF), "Object has been released"},
    {makeHResult(0x80080001), "Attempt to create a class object failed"},
    {makeHResult(0x80080004), "Bad path to object"},
    {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
    {makeHResult(0x80080008), "Object server is stopping when OLE service contacts it"},

    // Automation.
    {makeHResult(0x80020001), "Unknown interface."},
    {makeHResult(0x80020003), "Member not found."},
    {makeHResult(0x80020004), "Parameter not found."},
    {makeHResult(0x80020005), "Type mismatch."},
    {makeHResult(0x80020006), "Unknown name."},
    {makeHResult(0x80020007), "No named arguments."},
    {makeHResult(0x80020008), "Bad variable type."},
    {makeHResult(0x80020009), "Exception occurred."},
    {makeHResult(0x8002000A), "Out of present range."},
    {makeHResult(0x8002000B), "Invalid index."},
    {makeHResult(0x8002000C), "Unknown language."},
    {makeHResult(0x8002000D), "Memory is locked."},
    {makeHResult(0x8002000E), "Invalid number of parameters."},
    {makeHResult(0x8002000F), "Parameter not optional."},
    {makeHResult(0x80020010), "Invalid callee."},
    {makeHResult(0x80020011), "Does not support a collection."},
    {makeHResult(0x80020012), "Division by zero."},
    {makeHResult(0x80020013), "Buffer too small"},

    // Calls across processes.
    {RPC_E_CALL_REJECTED, "Call was rejected by callee."},
    {RPC_E_CALL_CANCELED, "Call was canceled by the message filter."},
    {makeHResult(0x80010006), "The connection terminated or is in a bogus state and cannot be used any more. Other "
                              "connections are still valid."},
    {RPC_E_SERVER_DIED, "The callee (server [not server application]) is not available and disappeared; all "
                        "connections are invalid. The call may have executed."},
    {makeHResult(0x80010008), "The caller (client) disappeared while the callee (server) was processing a call."},
    {makeHResult(0x80010009), "The data packet with the marshalled parameter data is incorrect."},
    {makeHResult(0x80010012), "The callee (server [not server application]) is not available and disappeared; all "
                              "connections are invalid. The call did not execute."},
    {makeHResult(0x80010104), "The method called does not exist on the server."},
    {makeHResult(0x80010105), "The server threw an exception."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {makeHResult(0x8001010A), "The message filter indicated that the application is busy."},
    {makeHResult(0x8001010B), "The message filter rejected the call."},
    {RPC_E_WRONG_THREAD, "The application called an interface that was marshalled for a different thread."},
    {makeHResult(0x8001011F), "This operation returned because the timeout period expired."},
    {makeHResult(0x8001FFFF), "An internal error occurred."},
    {win32(1717), "The interface is unknown."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {win32(1723), "The RPC server is too busy to complete this operation."},
    {RPC_S_CALL_FAILED, "The remote procedure call failed."},
    {RPC_S_CALL_FAILED_DNE, "The remote procedure call failed and did not execute."},

    // The runtime's own: a Windows class that is registered but cannot run on this machine.
    {COMRT_E_NO_32BIT_KERNEL, "The class is served by 32-bit Windows code, and this machine's kernel does not run "
                              "32-bit programs: a kernel with 32-bit support (IA32 emulation, as Debian's own kernels "
                              "have) would run it, or the vendor's 64-bit build of the connector runs as it is."},
    {COMRT_E_NO_WINE32, "The class is served by 32-bit Windows code, and Wine's 32-bit half is not installed: sudo "
                        "dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32"},
    {COMRT_E_REGISTER_AGAIN, "The class's Windows server is not the one it was registered with: register the class "
                             "again with comreg register --wine."},
};

// Compares the status of each row with that of each later row, and fails on the first equal pair.
// It compares computed values, not spellings, so it catches a named constant and a win32() or
// makeHResult() form of the same code, which are easy to miss by eye in a table this long. Without
// it a second row for a code would compile and never be used, since the lookup stops at the first
// match.
constexpr bool eachCodeOnce()
{
    // The inner loop starts at i + 1, so a row is never compared with itself and no pair is tested
    // twice: four rows would take 3 + 2 + 1 = 6 comparisons. For the last row the inner loop has
    // nothing to do. The work grows with the square of the table, but the static_assert has it
    // done by the compiler.
    for (size_t i = 0; i < std::size(kTexts); ++i)
        for (size_t j = i + 1; j < std::size(kTexts); ++j)
            if (kTexts[i].status == kTexts[j].status)
                return false;
    return true;
}
// The message does not say which two rows clash. When it appears after an edit, work out the
// numeric value of the new row and look for that value among the named constants as well as the
// numbered rows.
static_assert(eachCodeOnce(), "a status code has two texts");

} // namespace

// Returns a text the caller may keep but must not free or change, or null for a status it does not
// know. One status is answered from a string built at run time; the others come from the table, by
// exact match on all 32 bits. The table is a compile-time constant, so calls made while other
// static objects are still being set up find it complete. The function has C linkage and is
// noexcept, so no exception can leave it for a caller written in C.
extern "C" const char* CoGetStatusText(HRESULT hr) noexcept
{
    // It names the Wine Mono version this Wine looks for, read once from Wine's own files.
    if (hr == COMRT_E_NO_DOTNET) {
        // A function-local static, so the lambda runs on the first call that asks for this status
        // and not at program start; a process that never meets the status never looks up the
        // version. The language makes other threads wait while the first one builds the string.
        // Later calls reuse it, so a Wine installed or changed while the process runs does not
        // alter the text until the process is started again.
        static const std::string text = [] {
            // An empty version selects the general advice below, which tells the reader to find
            // the version Wine names; any other value is pasted into the text as it is.
            const std::string version = comrt::registry::wineMonoVersion();
            // The parentheses keep the opening words common to both cases: + binds tighter than
            // ?:, so without them the opening would be joined to the condition instead of to the
            // chosen text. In the second case the version is used three times, in the sentence, in
            // the .msi file name and in the directory it is fetched from, and the three must stay
            // in step. For a version V the file is named wine-mono-V-x86.msi.
            return "The class is a .NET assembly, and its Wine prefix has no .NET runtime: " +
                   (version.empty()
                        ? std::string("add the Wine Mono version this Wine names (https://wiki.winehq.org/Mono)")
                        : "this Wine needs Wine Mono " + version +
                              ", which comrt-wine install adds from "
                              "wine-mono-" +
                              version + "-x86.msi (https://dl.winehq.org/wine/wine-mono/" + version + "/)");
        }();
        // The pointer stays good after the return only because the string is static and const.
        // With an ordinary local the caller would be left with freed memory.
        return text.c_str();
    }
    // A plain scan from the top is enough for a table of this size, and it lets the rows stay
    // grouped by subject. A binary search would need them sorted by value, which the named
    // constants would make hard to keep up by hand.
    for (const auto& entry : kTexts)
        if (entry.status == hr)
            return entry.text;
    // Null means that no text is known, not that the status is a failure or a success. A caller
    // has to test for it before printing, and can then show the number itself; building a
    // std::string straight from the result would be undefined behaviour for such a code.
    return nullptr;
}
