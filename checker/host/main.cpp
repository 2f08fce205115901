// check-host GROUP: runs one group of the connector checks in process, in a
// process of its own, and tells norbex-check what it finds (checker/Protocol.h).
// The connector is found through COMRT_REGISTRY, which the checker points at a
// private registry where the connector's library is registered in process.
// CHECK_TIMEOUT_MS, CHECK_TERMINAL_ID, CHECK_COM_PORT and CHECK_CYCLES say how;
// CHECK_LINK_LIBRARY and CHECK_PACKET_LIBRARY which libraries the load group loads.
// With CHECK_LOCAL_SERVERS set the registry serves the classes from a Windows
// DLL under Wine instead, and the calls go through the Wine host.
#include "Session.h"
#include "TrackedStrings.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace check;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "check-host: run by norbex-check, not by hand\n");
        return 2;
    }
    strings::install();
    const std::string group = argv[1];
    const Settings s = settingsFromEnvironment();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const bool local = std::getenv("CHECK_LOCAL_SERVERS");
    if (local)
        createInLocalServers();
    const std::map<std::string, const char*> checks = {
        {"load", kRegistration},   {"activation", kActivation}, {"iunknown", kIUnknown}, {"slots", kContractSlots},
        {"operation", kOperation}, {"faults", kFaults},         {"order", kOrder},       {"cycles", kRepeated}};
    if (const auto found = checks.find(group); found != checks.end())
        g_check = found->second;
    try {
        if (group == "load")
            load(s);
        else if (group == "activation")
            activation();
        else if (group == "iunknown")
            iunknown();
        else if (group == "slots")
            slots(s);
        else if (group == "operation")
            operation(s);
        else if (group == "faults")
            faults(s);
        else if (group == "order")
            order(s, local);
        else if (group == "cycles")
            cycles(s, local);
        else
            return 2;
    } catch (const TableBroken&) {
        // Said where it was found; nothing else of the group can be trusted.
    }
    CoUninitialize();
    sendLine("END");
    return 0;
}
