// The trust rule of the registry: every way another local user could get code
// into a process through the registry is refused with the documented status,
// and the code planted never runs.
#include "RegistryFixture.h"

#include <comrt/ErrorInfo.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Serves as both user id and group id. The expected messages spell it out as "user id 54321", so a
// change here has to be made in those strings too.
constexpr uid_t kOtherUser = 54321; // neither root nor the user running the tests

// Prepares a planted library, an open folder and the saved process state for the tests below. A
// case changes the registry, the environment or the working directory, and restore() puts them
// back before the next one.
class Trust : public Activation {
protected:
    void SetUp() override
    {
        Activation::SetUp();
        // The path is handed over through PLANTED_MARKER, and plantedRan() takes the existence of
        // this file as proof that the planted code ran. SetUp doesn't create it.
        m_marker = m_root / "planted.mark";
        ::setenv("PLANTED_MARKER", m_marker.c_str(), 1);
        m_planted = install(PLANTED_PLUGIN, "planted.so");
        // The mode is set by a separate chmod because the umask would cut it down at creation.
        fs::create_directory(m_root / "open");
        ::chmod((m_root / "open").c_str(), 0777);
        // The copy itself gets mode 0755, so the folder's mode is the only thing wrong with this
        // path.
        fs::copy_file(m_planted, m_root / "open" / "planted.so");
        ::chmod((m_root / "open" / "planted.so").c_str(), 0755);
        // A variable that isn't set gets no entry in m_saved, so restore() leaves it unset instead
        // of setting it to an empty string.
        for (const char* name : {"HOME", "XDG_DATA_HOME"})
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
        m_cwd = fs::current_path();
    }
    void TearDown() override
    {
        // Runs before the base class tears down, because a case may have left the working
        // directory inside m_root or the registry folder with another mode.
        restore();
        ::unsetenv("PLANTED_MARKER");
        Activation::TearDown();
    }

    // Back to a plain registry folder with no entry, whatever the last case changed.
    void restore()
    {
        fs::current_path(m_cwd);
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        // Both variables were unset just above, so one that a case added disappears, and one that
        // was there at SetUp gets its old value back.
        for (const auto& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("COMRT_REGISTRY", (m_root / "registry").c_str(), 1);
        ::chmod((m_root / "registry").c_str(), 0755);
        // fs::remove deletes a link itself and not its target, so clearing an entry that links to
        // /dev/zero or to another file leaves that target alone.
        for (const auto& file : fs::directory_iterator(m_root / "registry"))
            fs::remove(file.path());
    }

    fs::path entry() const { return m_root / "registry" / comrt::toString(CLSID_Calculator); }
    // The entry's name in lower case: not the name activation reads.
    fs::path lowerCaseEntry() const
    {
        std::string name = comrt::toString(CLSID_Calculator);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF. Digits, braces and hyphens come through unchanged.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return m_root / "registry" / name;
    }
    void pointAt(const fs::path& library) { writeEntry(CLSID_Calculator, "library=" + library.string() + "\n"); }
    fs::path ownedByOther(const fs::path& path)
    {
        // lchown changes the named path itself, without following a link or going into a folder:
        // the files inside a folder given away here keep their owner. It needs root, so rows that
        // use it set needsRoot.
        EXPECT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
        return path;
    }
    bool plantedRan() const { return fs::exists(m_marker); }

    // Copies comreg and the runtime library where another user can reach them:
    // the build tree may sit under a folder closed to others (a home folder, a
    // mktemp -d). Empty when staged, else why it cannot be.
    std::string stageForOtherUser()
    {
        if (!root())
            return "running as another user needs root";
        // Reaching a file takes the search bit on every folder above it, so the walk goes from
        // m_root up to the root folder. For /tmp/a it tests /tmp/a, /tmp and /, and then stops.
        for (fs::path up = m_root;; up = up.parent_path()) {
            struct stat st {};
            if (::stat(up.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
                return up.string() + " is closed to other users (set TMPDIR to an open folder)";
            if (up == up.root_path())
                break;
        }
        const fs::path staged = m_root / "staged";
        // Several rows of one test may ask for staging; the copies are made by the first and
        // reused by the later ones.
        if (!fs::exists(staged)) {
            fs::create_directory(staged);
            fs::copy_file(COMREG, staged / "comreg");
            // The source is resolved through its links, but the copy keeps the name given in
            // RUNTIME_LIBRARY, in the folder that otherUser() puts in LD_LIBRARY_PATH.
            fs::copy_file(fs::canonical(RUNTIME_LIBRARY), staged / fs::path(RUNTIME_LIBRARY).filename());
            for (const fs::path& p : {staged, staged / "comreg", staged / fs::path(RUNTIME_LIBRARY).filename()})
                ::chmod(p.c_str(), 0755);
        }
        // restore() doesn't undo this, so the staged copy stays selected for the rest of the test,
        // also for rows that don't change user.
        m_comreg = staged / "comreg";
        return {};
    }
    RunOptions otherUser() const
    {
        return {.user = kOtherUser, .environment = {{"LD_LIBRARY_PATH", (m_root / "staged").string()}}};
    }
    static bool root() { return ::geteuid() == 0; }

    fs::path m_marker;
    fs::path m_planted;
    fs::path m_cwd;
    std::vector<std::pair<std::string, std::string>> m_saved;
};

struct Row {
    const char* what;
    bool needsRoot; // to give a file to another user
    // Runs after restore() and before the activation. An ASSERT inside it returns from the lambda
    // alone, so the row still goes on to its checks.
    std::function<void()> plant;
    HRESULT expected;
    const char* says; // in the error description; null for a case that loads
};

// Most rows break a single rule and leave the rest of the setup acceptable, so the expected status
// and text can be traced to that rule.
TEST_F(Trust, EveryWayToPlantCodeIsRefused)
{
    // One row uses open/../planted.so, which names the same file as m_planted. Only the folder
    // passed on the way is wrong, so shortening the path as text before checking it would hide the
    // problem.
    const fs::path open = m_root / "open";
    const Row rows[] = {
        {"registry folder writable by anyone", false,
         [&] {
             // The entry and library are in order; the folder's mode, changed after the entry is
             // written, is what has to cause the refusal.
             pointAt(m_planted);
             ::chmod((m_root / "registry").c_str(), 0777);
         },
         E_ACCESSDENIED, "registry is writable by anyone"},
        {"registry folder writable by its group", false,
         [&] {
             pointAt(m_planted);
             ::chmod((m_root / "registry").c_str(), 0775);
         },
         E_ACCESSDENIED, "registry is writable by its group"},
        {"library another user owns", true, [&] { pointAt(ownedByOther(install(PLANTED_PLUGIN, "theirs.so"))); },
         E_ACCESSDENIED, "theirs.so belongs to user id 54321"},
        {"library in a folder anyone can write", false, [&] { pointAt(open / "planted.so"); }, E_ACCESSDENIED,
         "open is writable by anyone"},
        {"library in a folder another user owns", true,
         [&] {
             fs::create_directory(m_root / "their");
             ::chmod((m_root / "their").c_str(), 0755);
             fs::copy_file(m_planted, m_root / "their" / "planted.so", fs::copy_options::overwrite_existing);
             pointAt(m_root / "their" / "planted.so");
             // Given away last, once the copy is in place. The library inside still belongs to the
             // user running the test, so the refusal has to come from the folder's owner.
             ownedByOther(m_root / "their");
         },
         E_ACCESSDENIED, "their belongs to user id 54321"},
        {"entry a link into another user's file", true,
         [&] {
             std::ofstream(m_root / "their-entry") << "library=" << m_planted.string() << "\n";
             ::chmod((m_root / "their-entry").c_str(), 0644);
             ownedByOther(m_root / "their-entry");
             // The link sits in an acceptable registry folder and belongs to the user running the
             // test. The message must name their-entry, which shows that the link's target was
             // examined.
             fs::create_symlink(m_root / "their-entry", entry());
         },
         E_ACCESSDENIED, "their-entry belongs to user id 54321"},
        {"registry a link to another user's folder", true,
         [&] {
             const fs::path theirs = m_root / "their-registry";
             fs::create_directories(theirs);
             ::chmod(theirs.c_str(), 0755);
             std::ofstream(theirs / comrt::toString(CLSID_Calculator)) << "library=" << m_planted.string() << "\n";
             // The entry inside keeps its owner; only the folder that the link leads to changes
             // hands.
             ownedByOther(theirs);
             fs::remove(m_root / "registry-link");
             fs::create_symlink(theirs, m_root / "registry-link");
             ::setenv("COMRT_REGISTRY", (m_root / "registry-link").c_str(), 1);
         },
         E_ACCESSDENIED, "their-registry belongs to user id 54321"},
        {"library a link into a folder anyone can write", false,
         [&] {
             fs::remove(m_root / "link.so");
             fs::create_symlink(open / "planted.so", m_root / "link.so");
             pointAt(m_root / "link.so");
         },
         E_ACCESSDENIED, "open is writable by anyone"},
        {"'..' through a folder anyone can write", false, [&] { pointAt(open / ".." / "planted.so"); }, E_ACCESSDENIED,
         "open is writable by anyone"},
        {"entry writable by anyone", false,
         [&] {
             // Mode 0646 gives write permission to others but not to the group, which is why the
             // message says "anyone".
             pointAt(m_planted);
             ::chmod(entry().c_str(), 0646);
         },
         E_ACCESSDENIED, "is writable by anyone"},
        {"library writable by its group", false,
         [&] {
             const fs::path writable = install(PLANTED_PLUGIN, "writable.so");
             ::chmod(writable.c_str(), 0775);
             pointAt(writable);
         },
         E_ACCESSDENIED, "writable.so is writable by its group"},
        {"entry a FIFO", false, [&] { ASSERT_EQ(::mkfifo(entry().c_str(), 0644), 0); }, E_ACCESSDENIED,
         "is not a regular file"},
        {"library a FIFO", false,
         [&] {
             // Opening a FIFO for reading normally waits for a writer, and none comes here. A
             // loader that opened it the plain way would hang the test instead of failing it.
             fs::remove(m_root / "fifo.so");
             ASSERT_EQ(::mkfifo((m_root / "fifo.so").c_str(), 0755), 0);
             pointAt(m_root / "fifo.so");
         },
         E_ACCESSDENIED, "fifo.so is not a regular file"},
        {"entry a link to /dev/zero", false, [&] { fs::create_symlink("/dev/zero", entry()); }, E_ACCESSDENIED,
         "/dev/zero is not a regular file"},
        {"entry of 200 MB", false,
         [&] {
             pointAt(m_planted);
             // 200u << 20 is 209,715,200 bytes. Growing the file keeps the valid first line, so
             // the size, far above the 4096 bytes in the message, is what gets it refused.
             fs::resize_file(entry(), 200u << 20);
         },
         REGDB_E_INVALIDVALUE, "is larger than 4096 bytes"},
        {"NUL inside the path", false,
         [&] { writeEntry(CLSID_Calculator, "library=" + m_planted.string() + std::string(1, '\0') + "x\n"); },
         REGDB_E_INVALIDVALUE, "holds a NUL byte"},
        {"two lines", false,
         [&] { writeEntry(CLSID_Calculator, "library=/nothing\nlibrary=" + m_planted.string() + "\n"); },
         REGDB_E_INVALIDVALUE, "holds more than one line"},
        {"file named in lower case", false,
         [&] { std::ofstream(lowerCaseEntry()) << "library=" << m_planted.string() << "\n"; }, REGDB_E_CLASSNOTREG,
         nullptr},
        {"relative COMRT_REGISTRY", false,
         [&] {
             pointAt(m_planted);
             // From m_root the value "registry" leads to a folder with a usable entry, so the
             // refusal can only be due to the path being relative.
             fs::current_path(m_root);
             ::setenv("COMRT_REGISTRY", "registry", 1);
         },
         REGDB_E_INVALIDVALUE, "COMRT_REGISTRY=\"registry\" is not an absolute folder"},
        {"empty COMRT_REGISTRY", false, [&] { ::setenv("COMRT_REGISTRY", "", 1); }, REGDB_E_INVALIDVALUE,
         "COMRT_REGISTRY=\"\" is not an absolute folder"},
        {"relative HOME", false,
         [&] {
             // With m_root as working directory, home-rel would lead to this entry. The expected
             // status is "class not registered", not a refusal: a relative HOME counts as no
             // registry at all.
             const fs::path classes = m_root / "home-rel" / ".local" / "share" / "comrt" / "classes";
             fs::create_directories(classes);
             std::ofstream(classes / comrt::toString(CLSID_Calculator)) << "library=" << m_planted.string() << "\n";
             fs::current_path(m_root);
             ::unsetenv("COMRT_REGISTRY");
             ::unsetenv("XDG_DATA_HOME");
             ::setenv("HOME", "home-rel", 1);
         },
         REGDB_E_CLASSNOTREG, nullptr},
        {"relative XDG_DATA_HOME", false,
         [&] {
             // The same idea for XDG_DATA_HOME. HOME is pointed at a folder this test doesn't
             // create, so the real user's registry can't supply an answer.
             const fs::path classes = m_root / "data-rel" / "comrt" / "classes";
             fs::create_directories(classes);
             std::ofstream(classes / comrt::toString(CLSID_Calculator)) << "library=" << m_planted.string() << "\n";
             fs::current_path(m_root);
             ::unsetenv("COMRT_REGISTRY");
             ::setenv("XDG_DATA_HOME", "data-rel", 1);
             ::setenv("HOME", (m_root / "empty-home").c_str(), 1);
         },
         REGDB_E_CLASSNOTREG, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        restore();
        if (row.needsRoot && !root()) {
            std::printf("skipped \"%s\": giving a file to another user needs root\n", row.what);
            continue;
        }
        row.plant();
        ComPtr<ICalculator> calc;
        EXPECT_EQ(create(calc), row.expected);
        EXPECT_FALSE(calc);
        const auto info = comrt::takeErrorInfo();
        // The rows without a text expect REGDB_E_CLASSNOTREG; for them neither the presence nor
        // the wording of a description is checked.
        if (row.says) {
            ASSERT_TRUE(info) << "a refusal says which file and why";
            const std::string description(info->description.begin(), info->description.end());
            EXPECT_NE(description.find(row.says), std::string::npos) << description;
            EXPECT_LT(description.size(), 1000u) << "nothing of the file's text is echoed";
        }
        // restore() doesn't delete the marker, so once the planted code has run, each later row
        // fails here too. The first failure names the row at fault.
        EXPECT_FALSE(plantedRan()) << "the planted library's code ran";
    }
}

TEST_F(Trust, LineEndsAndBlanksAreNotPartOfThePath)
{
    // The empty ending covers a file whose only line has no line break. S_OK shows that the
    // characters after the path were dropped, since no library has a name ending in them.
    for (const char* ending : {"\r\n", " \n", "\t\r\n", ""}) {
        writeEntry(CLSID_Calculator, "library=" + m_plugin.string() + ending);
        ComPtr<ICalculator> calc;
        EXPECT_EQ(create(calc), S_OK) << "ending " << testing::PrintToString(std::string(ending));
    }
}

TEST_F(Trust, SwappingALinkBetweenCheckAndLoadNeverLoadsTheUnsafeLibrary)
{
    const fs::path link = m_root / "current.so";
    const fs::path flip = m_root / "flip.so";
    // The link exists and points to the usable plugin before the thread starts, so the first
    // activation already finds an entry that leads somewhere.
    fs::create_symlink(m_plugin, link);
    pointAt(link);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // The first swap installs the planted library, and the targets alternate from then on.
        for (bool safe = false; !stop; safe = !safe) {
            fs::remove(flip);
            fs::create_symlink(safe ? m_plugin : m_root / "open" / "planted.so", flip);
            fs::rename(flip, link); // atomic: the link always points somewhere
        }
    });
    // Each refusal is reported on standard error; a few hundred of them say nothing new.
    const int savedStderr = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
    int loaded = 0;
    for (int i = 0; i < 300; ++i) {
        ComPtr<ICalculator> calc;
        const HRESULT hr = create(calc);
        // Either target may be in place at a given moment, so both outcomes are right. Use EXPECT
        // here, not ASSERT: returning before the join would destroy a running std::thread, which
        // ends the whole program.
        EXPECT_TRUE(hr == S_OK || hr == E_ACCESSDENIED) << std::hex << hr;
        // The count depends on timing, so it is printed at the end but not checked.
        loaded += hr == S_OK;
        // Clears the thread's error object, so a refusal from one round isn't left for the next
        // round or for later code.
        SetErrorInfo(0, nullptr);
    }
    stop = true;
    flipper.join();
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    EXPECT_FALSE(plantedRan()) << "the unsafe library was loaded";
    std::printf("%d of 300 activations found the safe library\n", loaded);
}

TEST_F(Trust, RegistrationCommandWritesOnlyWhatTheLoaderTrusts)
{
    // Folders 0755 and entries 0644 whatever the umask.
    const fs::path made = m_root / "made" / "deep" / "registry";
    // With a umask of 0 nothing is masked off, so folders or files created with the usual 0777 or
    // 0666 would stay writable by all. The command has to choose the modes itself.
    auto [code, text] = comreg({"--registry", made.string(), "register", m_plugin.string()}, {.umask = 0});
    ASSERT_EQ(code, 0) << text;
    // The two parent folders are checked as well, because the command had to create them on the
    // way to the registry.
    for (const fs::path& folder : {m_root / "made", m_root / "made" / "deep", made})
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755)) << folder;
    EXPECT_EQ(fs::status(made / comrt::toString(CLSID_Calculator)).permissions(), fs::perms(0644));
    ::setenv("COMRT_REGISTRY", made.c_str(), 1);
    ComPtr<ICalculator> calc;
    // Closes the loop: what the command wrote is accepted by activation, not merely given the
    // right mode bits.
    EXPECT_EQ(create(calc), S_OK);
    restore();

    // A link planted where a temporary might go leads nowhere: the victim stays as it was.
    const fs::path victim = m_root / "victim";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // command runs.
    std::ofstream(victim) << "secret";
    ::chmod(victim.c_str(), 0600);
    // Two likely names for a temporary file. Writing through either link would replace "secret",
    // and a chmod through it would alter the mode 0600; both are checked afterwards.
    for (const std::string& name :
         {comrt::toString(CLSID_Calculator) + ".new", "." + comrt::toString(CLSID_Calculator) + ".new"})
        fs::create_symlink(victim, m_root / "registry" / name);
    std::tie(code, text) = comreg({"--registry", (m_root / "registry").string(), "register", m_plugin.string()});
    EXPECT_EQ(code, 0) << text;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    restore();

    ::chmod((m_root / "registry").c_str(), 0777);
    // Registration must refuse the open folder with the same words that activation uses, and exit
    // with 1.
    std::tie(code, text) = comreg({"--registry", (m_root / "registry").string(), "register", m_plugin.string()});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("registry is writable by anyone"), std::string::npos) << text;
}

TEST_F(Trust, ListingReadsAsActivationDoesAndSaysWhatItCannotUse)
{
    const std::vector<std::string> list = {"--registry", (m_root / "registry").string(), "list"};
    const struct {
        const char* what;
        // Root isn't held back by read permission bits, so "Permission denied" can only be
        // produced by running comreg as another user.
        bool asOtherUser;
        std::function<void()> plant;
        int status;
        const char* says;
    } rows[] = {
        {"a usable entry", false, [&] { pointAt(m_plugin); }, 0, "[ok]"},
        {"folder writable by anyone", false, [&] { ::chmod((m_root / "registry").c_str(), 0777); }, 1,
         "registry folder refused"},
        {"file named in lower case", false,
         [&] { std::ofstream(lowerCaseEntry()) << "library=" << m_plugin.string() << "\n"; }, 1,
         "[ignored: activation reads only {0C3D5E7F-8192-4A3B-8C5D-6E7F8091A2B3}]"},
        {"entry a link to /dev/zero", false, [&] { fs::create_symlink("/dev/zero", entry()); }, 1,
         "/dev/zero is not a regular file"},
        {"entry a FIFO", false, [&] { ASSERT_EQ(::mkfifo(entry().c_str(), 0644), 0); }, 1, "is not a regular file"},
        {"folder only root may read", true, [&] { ::chmod((m_root / "registry").c_str(), 0700); }, 1,
         "cannot be read: Permission denied"},
        {"entry only root may read", true,
         [&] {
             pointAt(m_plugin);
             ::chmod(entry().c_str(), 0600);
         },
         1, "cannot be read: Permission denied"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        restore();
        RunOptions options;
        if (row.asOtherUser) {
            // Comes after restore() and before plant(), so the ancestors are checked and the
            // copies made before the row closes anything.
            const std::string why = stageForOtherUser();
            if (!why.empty()) {
                std::printf("skipped \"%s\": %s\n", row.what, why.c_str());
                continue;
            }
            options = otherUser();
        }
        // The planting is done by the test process with its own rights; the other user's rights
        // apply to the comreg run alone.
        row.plant();
        const auto [code, text] = comreg(list, options);
        EXPECT_EQ(code, row.status) << text;
        EXPECT_NE(text.find(row.says), std::string::npos) << text;
    }
}

TEST_F(Trust, RegistrationCommandLine)
{
    // Status 2 marks a command line that can't be used, as distinct from the 1 that a refused
    // registry gives. In the last row /x needn't exist, since the conflict lies in the options
    // themselves.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } rows[] = {
        {{"--version"}, 0, "comreg 1.0.0"},
        {{"--help"}, 0, "Usage: comreg"},
        {{"--bogus", "list"}, 2, "unknown option --bogus"},
        {{"--registry"}, 2, "--registry needs a value"},
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"--system", "--registry", "/x", "list"}, 2, "exclude each other"},
    };
    for (const auto& row : rows) {
        const auto [code, text] = comreg(row.args);
        const std::string args = testing::PrintToString(row.args);
        EXPECT_EQ(code, row.status) << args << ": " << text;
        EXPECT_NE(text.find(row.says), std::string::npos) << args << ": " << text;
        if (row.status == 2) {
            // Exactly one line break means the error comes without the usage text after it.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
        }
    }
}

} // namespace

// A service user whose $HOME is another's (runuser -u svc -- env HOME=/root ...): its
// registry is skipped with a line on stderr, and the system-wide one still answers.
TEST_F(Trust, AUserRegistryTheSystemKeepsClosedIsSkipped)
{
    if (!root())
        GTEST_SKIP() << "running as another user needs root";
    const fs::path closed = m_root / "closed-home";
    // The folders are made before the home is closed. They do exist, so the skip is due to
    // permission and not to a missing registry.
    fs::create_directories(closed / ".local/share/comrt/classes");
    ::chmod(closed.c_str(), 0700);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    // Identity and environment are changed in a child process, because a process that gives up
    // root through setuid can't take it back. The exit code carries the result: 10 for a failed
    // change of user, 11 for a refusal, 12 for another status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        // The order matters: groups first, then group id, then user id. After setuid the process
        // would no longer have the right to change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
            ::_exit(10);
        ::setenv("HOME", closed.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("COMRT_REGISTRY");
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IUnknown* object = nullptr;
        const HRESULT status = CoCreateInstance(CLSID_Calculator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                                IID_IUnknown, reinterpret_cast<void**>(&object));
        // Not registered system-wide here: the system folder was searched, and the user's did not refuse.
        ::_exit(status == REGDB_E_CLASSNOTREG ? 0 : status == E_ACCESSDENIED ? 11 : 12);
    }
    ::close(err[1]);
    std::string said;
    char chunk[512];
    // The read ends when the last write end is closed: the parent's is closed just above, the
    // child's at its exit. Reading before waitpid also keeps the child from blocking on a full
    // pipe.
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;)
        said.append(chunk, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The printed number is the raw wait status, with the exit code in the second byte: a child
    // that exits with 11 shows as 2816.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << said;
    // The path named is .local, not the closed home itself, because a folder without search
    // permission fails the lookup of what lies inside it.
    EXPECT_NE(said.find("comrt: the user registry " + closed.string() + "/.local/share/comrt/classes is skipped: " +
                        closed.string() + "/.local cannot be read: Permission denied"),
              std::string::npos)
        << said;
}
