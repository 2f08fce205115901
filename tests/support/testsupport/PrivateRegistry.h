// A component registry of a test's own: a fresh folder with a copy of a plugin
// (modes as the loader demands) and one entry per class id. COMRT_REGISTRY
// points at it while the object lives; nothing of the user's registry answers.
#pragma once

#include <comrt/guid.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

class PrivateRegistry {
public:
    PrivateRegistry(const std::filesystem::path& plugin, std::initializer_list<CLSID> classes);
    ~PrivateRegistry();
    PrivateRegistry(const PrivateRegistry&) = delete;
    PrivateRegistry& operator=(const PrivateRegistry&) = delete;

    // The folder that holds the registry, the plugin's copy and whatever else the test puts there.
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path registry() const { return m_root / "registry"; }
    std::filesystem::path plugin() const { return m_plugin; }

    // Writes (or replaces) the entry of `clsid` with `body`, readable by all, writable by its owner only.
    void writeEntry(const CLSID& clsid, const std::string& body) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_plugin;
};

} // namespace testsupport
