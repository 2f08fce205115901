// The registration check: each class's entry and its trust, what a Wine
// prefix serves, and the library loaded as the tester will load it.
#include "Checker.h"
#include "Protocol.h"

#include "WineClasses.h"

#include <norbex/Contract.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace check {

// Makes a fresh folder under the temporary directory with one file per class, named by the CLSID's
// text and holding that class's line. A CLSID given twice keeps only its last line, since opening
// the file again truncates it. The result is an empty string when the folder cannot be made;
// otherwise the folder stays on disk, as nothing here removes it.
std::string privateRegistry(const std::vector<std::pair<CLSID, std::string>>& entries)
{
    std::string root = (fs::temp_directory_path() / "norbex-check-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in root's own buffer, so root names the real
    // folder from here on. It creates the folder with mode 0700; the chmod lets other accounts
    // enter and read it while only the owner can write.
    if (!::mkdtemp(root.data()))
        return {};
    ::chmod(root.c_str(), 0755);
    for (const auto& [clsid, line] : entries) {
        const fs::path entry = fs::path(root) / comrt::toString(clsid);
        std::ofstream(entry) << line << "\n";
        ::chmod(entry.c_str(), 0644);
    }
    return root;
}

// Finds the host relative to the running program: /opt/x/bin/tool gives /opt/x, then
// /opt/x/libexec/norbex-check/check-host. If the link cannot be read, self is empty and the result
// is the relative path libexec/norbex-check/check-host.
std::string hostProgram()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (self.parent_path().parent_path() / "libexec" / "norbex-check" / "check-host").string();
}

namespace {

const char* servedAs(comrt::registry::Served s)
{
    switch (s) {
    case comrt::registry::Served::InProcess: return "in process";
    case comrt::registry::Served::Hosted: return "hosted out of process";
    case comrt::registry::Served::Wine: return "in this Wine prefix";
    default: return "by a server program";
    }
}

// What helps when a Windows class cannot serve, by the status that says why.
std::string wineHint(HRESULT status, const std::string& prefix)
{
    if (status == COMRT_E_NO_32BIT_KERNEL || status == COMRT_E_NO_WINE32)
        return "comrt-wine status says what 32-bit Windows code needs on this machine";
    if (status == COMRT_E_NO_DOTNET)
        return comrt::registry::dotNetFix(prefix);
    if (status == REGDB_E_CLASSNOTREG)
        return "run the vendor's installer in this prefix (comrt-wine install), then comreg register --wine again";
    if (status == CO_E_DLLNOTFOUND || status == makeHResult(0x800401F5))
        return "the connector was uninstalled or moved: install it again (comrt-wine install)";
    if (status == COMRT_E_REGISTER_AGAIN)
        return "register the classes again: comreg register --wine " + prefix + " CLSID...";
    // Any status not singled out above ends here, with the general rule on ownership and write
    // permission.
    return "the prefix, its registry files and the connector's files must belong to root or to you and be writable "
           "by nobody else";
}

// The label under which a class's findings are filed. loadLibraries compares the host's findings
// with it character by character, so a change of format here would stop those failures from being
// matched to their class.
std::string callOf(const ClassInfo& c) { return std::string(c.name) + " " + comrt::toString(c.clsid); }

} // namespace

// Takes each class through lookup, trust and, for Wine, the prefix's own answer. The first step
// that fails adds one FAIL and moves on to the next class, leaving servable as the caller set it.
// The vector must hold at least two classes, the link first and the packet second, because the
// comparison at the end goes by position. Run this before loadLibraries, which reads the lookup,
// served and servable values left here.
void registration(Findings& findings, std::vector<ClassInfo>& classes)
{
    for (ClassInfo& c : classes) {
        c.lookup = comrt::registry::find(c.clsid);
        const std::string call = callOf(c);
        // No entry at all is reported apart from an entry that was found but refused: the first
        // calls for registering, the second for mending ownership or permissions.
        if (c.lookup.entry.empty()) {
            const auto search = comrt::registry::searchPath();
            std::string folders;
            for (const auto& f : search.folders)
                folders += (folders.empty() ? "" : ", ") + f;
            findings.add({"FAIL", kRegistration, call, c.lookup.status,
                          "not registered in " + (folders.empty() ? search.problem : folders),
                          "register it: comreg register [--out-of-process] LIBRARY (the tester then shows \"Class "
                          "not registered\")"});
            continue;
        }
        // Anything but S_OK counts as refused, so another success code does not pass either.
        if (c.lookup.status != S_OK) {
            const std::string fix = comrt::registry::trustFix(c.lookup.problem);
            findings.add({"FAIL", kRegistration, call, c.lookup.status,
                          c.lookup.entry + ": " + (c.lookup.problem.empty() ? "refused" : c.lookup.problem),
                          !fix.empty() ? fix
                                       : "the library, its entry and every folder above them must belong to root or "
                                         "to you and be writable by nobody else"});
            continue;
        }
        // For a Wine class the library field holds the prefix, and this wording is replaced below
        // once the prefix has answered.
        c.served = c.lookup.library + " (" + servedAs(c.lookup.served) + ")";
        if (isWine(c)) {
            // As comreg list judges it: what the prefix serves, and what that needs here.
            const std::string& prefix = c.lookup.library;
            std::vector<comrt::registry::WineClass> answers;
            std::string error;
            // Only one CLSID is asked about, so answers[0] below is its answer; a true return has
            // to mean that this element exists.
            if (!comrt::registry::askPrefix(prefix, {c.clsid}, answers, error)) {
                findings.add({"FAIL", kRegistration, call, CO_E_SERVER_EXEC_FAILURE, error,
                              "try WINEPREFIX=" + prefix + " /usr/lib/wine/wine64 wineboot in a terminal"});
                continue;
            }
            const comrt::registry::WineVerdict verdict = comrt::registry::assess(prefix, answers[0]);
            // Rebuilds what the entry says from the lookup, in the same form as the verdict's
            // entry, so that the two can be compared and printed side by side.
            comrt::registry::Entry registered{c.lookup.served, prefix, c.lookup.wineHost, c.lookup.dotnet};
            if (!verdict) {
                const std::string fix = comrt::registry::trustFix(verdict.why);
                findings.add({"FAIL", kRegistration, call, verdict.status, prefix + ": " + verdict.why,
                              !fix.empty() ? fix : wineHint(verdict.status, prefix)});
                continue;
            }
            // The prefix may be able to serve the class and the entry still be wrong, when it
            // names another way of serving than the class now needs. Registering again rewrites
            // it, hence the separate status.
            if (!comrt::registry::serves(registered, verdict)) {
                findings.add({"FAIL", kRegistration, call, COMRT_E_REGISTER_AGAIN,
                              c.lookup.entry + " says " + comrt::registry::entryLine(registered) + ", but " +
                                  verdict.shown + " needs " + comrt::registry::entryLine(verdict.entry),
                              wineHint(COMRT_E_REGISTER_AGAIN, prefix)});
                continue;
            }
            c.served = prefix + " (" + verdict.shown + ", in this Wine prefix)";
            c.exe = verdict.kind == comrt::registry::WineKind::Exe;
        }
        // Reached only when none of the checks above left the loop early.
        c.servable = true;
    }
    // Compares only classes whose entries were both found and accepted, by the exact text of their
    // library paths. A mismatch is a warning and leaves both classes servable.
    const auto& link = classes[0].lookup;
    const auto& packet = classes[1].lookup;
    if (link.status == S_OK && packet.status == S_OK && link.library != packet.library)
        findings.add({"WARN", kRegistration, "NorbexLink, SAPacket", S_OK,
                      "the link comes from " + link.library + ", the packets from " + packet.library,
                      "serve both classes from one library: a link expects packets of its own kind"});
}

// Loads the libraries in a separate host process, copies its findings, then gives each class still
// servable a PASS or takes servable away. Wine classes and server programs are not loaded here and
// pass on what registration established. The settings come by value, so the variables added below
// do not reach the caller's copy.
void loadLibraries(Findings& findings, std::vector<ClassInfo>& classes, HostSettings settings)
{
    const auto isLibrary = [](const ClassInfo& c) {
        return c.servable && (c.lookup.served == comrt::registry::Served::InProcess ||
                              c.lookup.served == comrt::registry::Served::Hosted);
    };
    if (isLibrary(classes[0]))
        settings.environment.emplace_back("CHECK_LINK_LIBRARY", classes[0].lookup.library);
    if (isLibrary(classes[1]))
        settings.environment.emplace_back("CHECK_PACKET_LIBRARY", classes[1].lookup.library);
    // Stays default-constructed when no class is a library. That is harmless below, because
    // run.ended is only consulted for library classes.
    HostRun run;
    if (isLibrary(classes[0]) || isLibrary(classes[1])) {
        run = runHost("load", settings);
        for (const Finding& f : run.findings)
            findings.add(f);
        // A run that neither ended nor hung died on the way, and the call it was in takes the
        // blame; with no call open, the host itself is named.
        if (!run.ended && !run.hung)
            findings.add({"FAIL", kRegistration, run.inCall.empty() ? "the check host" : run.inCall, S_OK,
                          "the library's process " + run.ending + " while it was loaded or asked for its classes",
                          "look at the library's constructors and its DllGetClassObject"});
        else if (run.hung)
            findings.add({"FAIL", kRegistration, run.inCall.empty() ? "the check host" : run.inCall, S_OK, run.ending,
                          "loading the library and asking it for a class must return"});
    }
    for (ClassInfo& c : classes) {
        if (!c.servable)
            continue;
        const std::string call = callOf(c);
        // A class fails through a FAIL filed under its own label, or because the host did not
        // reach its end. Both libraries share that one process, so if the packet's library crashes
        // it, the link's class loses servable too, while a Wine class is unaffected.
        const bool faulted = std::any_of(run.findings.begin(), run.findings.end(),
                                         [&](const Finding& f) { return f.verdict == "FAIL" && f.call == call; }) ||
                             (isLibrary(c) && !run.ended);
        if (faulted) {
            // No finding is added, since the FAIL that led here is already in the list.
            c.servable = false;
            continue;
        }
        findings.add({"PASS", kRegistration, call, S_OK,
                      "served by " + c.served + ", from " + c.lookup.entry + "; trusted" +
                          (isLibrary(c) ? "; it loads, and makes the class" : ""),
                      ""});
    }
}

} // namespace check
