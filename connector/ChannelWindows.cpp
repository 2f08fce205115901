// Sockets and serial lines on Windows: Winsock and the Win32 comm calls.
// Error texts are those of the Linux build, so that a log reads the same
// whichever build of the stand-in wrote it.
#include "Channel.h"

#include "ResultCodes.h"

#include <windows.h>

#include <mutex>

namespace standin {

namespace detail {

namespace {

std::string systemText(DWORD error)
{
    char* text = nullptr;
    const DWORD size =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = size && text ? std::string(text, size) : "error " + std::to_string(error);
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
        result.pop_back();
    return result;
}

// The C library's wording for the errors a terminal's channel meets.
std::string errorText(DWORD error)
{
    switch (error) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAENETDOWN: return "Network is down";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_SHARING_VIOLATION: return "Device or resource busy";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return "Inappropriate ioctl for device";
    case ERROR_BROKEN_PIPE: return "Broken pipe";
    default: return systemText(error);
    }
}

// Waits until `socket` can be read (or written); false when the deadline passed first.
bool waitFor(SOCKET socket, bool forWriting, const Deadline& deadline)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed); // a failed connect shows here, not as writable
    const int left = deadline.remaining();
    timeval limit{left / 1000, (left % 1000) * 1000};
    const int n = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &limit);
    return n != 0; // on an error, let the following call report it
}

class SocketStream final : public Stream {
public:
    explicit SocketStream(SOCKET socket) : m_socket(socket) {}
    ~SocketStream() override { ::closesocket(m_socket); }

    long read(uint8_t* into, size_t size, const Deadline& deadline, std::string& error) override
    {
        for (;;) {
            if (!waitFor(m_socket, false, deadline))
                return kTimedOut;
            const int n = ::recv(m_socket, reinterpret_cast<char*>(into), static_cast<int>(size), 0);
            if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
                continue;
            if (n == SOCKET_ERROR)
                error = errorText(WSAGetLastError());
            return n == SOCKET_ERROR ? kFailed : n;
        }
    }
    long write(const uint8_t* from, size_t size, const Deadline& deadline, std::string& error) override
    {
        // Sent at once when there is room, as there nearly always is: under Wine each
        // wait is a round trip to the wineserver.
        for (;;) {
            const int n = ::send(m_socket, reinterpret_cast<const char*>(from), static_cast<int>(size), 0);
            if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
                if (!waitFor(m_socket, true, deadline))
                    return kTimedOut;
                continue;
            }
            if (n == SOCKET_ERROR)
                error = errorText(WSAGetLastError());
            return n == SOCKET_ERROR ? kFailed : n;
        }
    }

private:
    SOCKET m_socket;
};

// A serial line read and written with comm time-outs set to what is left of the deadline.
class SerialStream final : public Stream {
public:
    static constexpr DWORD kQuietMs = 10; // a pause between two bytes that ends a read

    explicit SerialStream(HANDLE line) : m_line(line) {}

    long read(uint8_t* into, size_t size, const Deadline& deadline, std::string& error) override
    {
        const int left = deadline.remaining();
        if (left == 0)
            return kTimedOut;
        // Return once the line has been quiet for kQuietMs after a byte, or after what is left
        // with none. The documented "MAXDWORD, MAXDWORD, n" form returns at the first byte on
        // Windows, but Wine waits there for the whole buffer or the whole time-out.
        COMMTIMEOUTS t{kQuietMs, 0, static_cast<DWORD>(left), 0, 0};
        DWORD got = 0;
        if (!SetCommTimeouts(m_line, &t) || !ReadFile(m_line, into, static_cast<DWORD>(size), &got, nullptr)) {
            error = errorText(GetLastError());
            return kFailed;
        }
        return got == 0 ? kTimedOut : static_cast<long>(got);
    }
    long write(const uint8_t* from, size_t size, const Deadline& deadline, std::string& error) override
    {
        const int left = deadline.remaining();
        if (left == 0)
            return kTimedOut;
        COMMTIMEOUTS t{0, 0, 0, 0, static_cast<DWORD>(left)};
        DWORD put = 0;
        if (!SetCommTimeouts(m_line, &t) || !WriteFile(m_line, from, static_cast<DWORD>(size), &put, nullptr)) {
            error = errorText(GetLastError());
            return kFailed;
        }
        return put == 0 ? kTimedOut : static_cast<long>(put);
    }

private:
    HANDLE m_line;
};

HANDLE handleOf(SerialHandle line) { return reinterpret_cast<HANDLE>(line); }

} // namespace

void startNetwork()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string resolveError(int error)
{
    switch (error) {
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    default: return errorText(static_cast<DWORD>(error));
    }
}

std::unique_ptr<Stream> connectTo(const addrinfo& a, const Deadline& deadline, int32_t& code, std::string& error)
{
    const SOCKET socket =
        ::WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        error = errorText(WSAGetLastError());
        return nullptr;
    }
    auto stream = std::make_unique<SocketStream>(socket);
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, FIONBIO, &nonBlocking);
    int status = ::connect(socket, a.ai_addr, static_cast<int>(a.ai_addrlen)) == 0 ? 0 : WSAGetLastError();
    if (status == WSAEWOULDBLOCK) {
        if (!waitFor(socket, true, deadline))
            return nullptr; // timed out: no error text
        int size = sizeof status;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status), &size);
    }
    if (status == 0)
        return stream;
    code = status == WSAECONNREFUSED ? ConnectionRefused : ConnectFailed;
    error = errorText(static_cast<DWORD>(status));
    return nullptr;
}

} // namespace detail

using namespace detail;

Outcome exchangeSerial(SerialHandle line, const std::string& peer, int timeoutMs, const std::vector<uint8_t>& frame,
                       uint32_t requestId)
{
    const HANDLE h = handleOf(line);
    // Whatever an earlier, abandoned answer left on the line is not this answer:
    // dropped before the request goes; one still on its way is told by its id.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_RXABORT);
    COMMTIMEOUTS now{MAXDWORD, 0, 0, 0, 0}; // reads return at once with what is there
    SetCommTimeouts(h, &now);
    uint8_t stale[1024];
    DWORD got = 0;
    while (ReadFile(h, stale, sizeof stale, &got, nullptr) && got > 0) {
    }
    SerialStream stream(h);
    return exchangeFrame(stream, frame, timeoutMs, peer, requestId);
}

SerialLine openSerial(const std::string& device, int64_t speed, int64_t dataBits, int64_t parity, int64_t stopBits,
                      int64_t flowControl)
{
    if (auto refused = unsupportedLine(device, speed, dataBits, parity, stopBits, flowControl))
        return *refused;

    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        std::string words = "cannot open " + device + ": " + errorText(error);
        // Under Wine a port is a link in the prefix to a Linux device. A link to a
        // device that is absent fails as no link does, and Wine shows a Windows
        // program neither (its own QueryDosDevice and directory listings skip
        // them), so the words name no device: where to see the mapping and how
        // to change it.
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && ntdll &&
            GetProcAddress(ntdll, "wine_get_version")) {
            const std::string port = device.substr(device.find_last_of('\\') + 1);
            words += " (under Wine the port reaches only the device the prefix maps it to, which must be there: "
                     "comrt-wine ports shows it, comrt-wine map-port " +
                     port + " DEVICE changes it)";
        }
        return {-1, DeviceOpenFailed, words};
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        return {-1, DeviceOpenFailed, device + " is not a serial line: " + errorText(error)};
    }
    dcb.BaudRate = static_cast<DWORD>(speed);
    dcb.fBinary = TRUE;
    dcb.fParity = parity != 0;
    dcb.Parity = static_cast<BYTE>(parity); // 0 none, 1 odd, 2 even: the same numbers
    dcb.ByteSize = static_cast<BYTE>(dataBits);
    dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fOutxCtsFlow = flowControl == 1;
    dcb.fRtsControl = flowControl == 1 ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        return {-1, DeviceOpenFailed, "cannot set up " + device + ": " + errorText(error)};
    }
    return {reinterpret_cast<SerialHandle>(h), Ok, {}};
}

void closeSerial(SerialHandle line)
{
    if (line != -1)
        CloseHandle(handleOf(line));
}

} // namespace standin
