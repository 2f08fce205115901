/*
 * Builds a throwaway registry on disk, points the process at it through an environment variable,
 * and undoes both on destruction. The variable is process-wide, so two live objects would compete
 * for it.
 */
#include <testsupport/PrivateRegistry.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace testsupport {

PrivateRegistry::PrivateRegistry(const fs::path& plugin, std::initializer_list<CLSID> classes)
{
    // mkdtemp writes the unique name over the X's, so it needs this writable string.
    std::string folder = (fs::temp_directory_path() / "comrt-test-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("cannot create a temporary folder for a registry");
    m_root = folder;
    fs::create_directory(registry());
    ::chmod(m_root.c_str(), 0755);
    ::chmod(registry().c_str(), 0755);
    m_plugin = m_root / plugin.filename();
    fs::copy_file(plugin, m_plugin);
    ::chmod(m_plugin.c_str(), 0755);
    for (const CLSID& clsid : classes)
        writeEntry(clsid, "library=" + m_plugin.string() + "\n");
    ::setenv("COMRT_REGISTRY", registry().c_str(), 1);
}

PrivateRegistry::~PrivateRegistry()
{
    ::unsetenv("COMRT_REGISTRY");
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

void PrivateRegistry::writeEntry(const CLSID& clsid, const std::string& body) const
{
    const fs::path entry = registry() / comrt::toString(clsid);
    // The temporary stream closes at the semicolon, so the body is written before the mode is set.
    std::ofstream(entry, std::ios::trunc) << body;
    ::chmod(entry.c_str(), 0644);
}

} // namespace testsupport
