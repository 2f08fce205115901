// comrt-host: serves one plugin library, in a process of its own, to the client
// that started it (the counterpart of a DLL surrogate). The client opens and
// checks the library and hands over its descriptor; the host loads that very
// file, so nothing can be swapped in between.
#include "Registry.h"

#include <comrt/com.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = R"(Usage: comrt-host --library-fd N --name PATH [--line-fd M]
Serves the plugin library open on descriptor N (PATH names it in messages) to
the client that started this program, over the channel that client handed
over, until the client goes away; with --line-fd, records the library's line
(its IP sockets and serial devices) into the line record open on M. Started by
the component runtime for classes registered with "hosted=", not by hand.
)";

int fail(const std::string& message)
{
    std::fprintf(stderr, "comrt-host: %s\n", message.c_str());
    return 1;
}

} // namespace

// The line recorder linked into this program (runtime/line).
extern "C" int comrt_line_record(int record);

int main(int argc, char** argv)
{
    int libraryFd = -1;
    int lineFd = -1;
    std::string name = "the library";
    const option options[] = {
        {"library-fd", required_argument, nullptr, 'l'}, {"name", required_argument, nullptr, 'n'},
        {"line-fd", required_argument, nullptr, 'r'},    {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},          {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = ::getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        switch (c) {
        case 'l': libraryFd = std::atoi(optarg); break;
        case 'n': name = optarg; break;
        case 'r': lineFd = std::atoi(optarg); break;
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("comrt-host %s\n", COMRT_VERSION); return 0;
        case ':': std::fprintf(stderr, "comrt-host: %s needs a value\n", argv[optind - 1]); return 2;
        default: std::fprintf(stderr, "comrt-host: unknown option %s\n", argv[optind - 1]); return 2;
        }
    }
    struct stat st {};
    if (libraryFd < 0 || ::fstat(libraryFd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("no library to serve (see --help)");
    if (const auto why = comrt::registry::untrustedBecause(st, name, false); !why.empty())
        return fail(why);
    // Before the library is loaded: what its constructors open is on the line too.
    if (lineFd >= 0 && comrt_line_record(lineFd) != 0)
        std::fprintf(stderr, "comrt-host: descriptor %d is no line record; the line is not recorded\n", lineFd);
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(libraryFd);
    dlerror();
    void* library = dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        return fail("cannot load " + name + ": " + (why ? why : "unknown reason"));
    }
    ::close(libraryFd);
    auto entry = reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    if (!entry)
        return fail(name + " has no DllGetClassObject");
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return fail("cannot join an apartment");
    const HRESULT hr = CoServeLocalServer(entry);
    CoUninitialize();
    return SUCCEEDED(hr) ? 0 : 1;
}
