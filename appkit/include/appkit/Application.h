// The application object: joins the component apartment first and leaves it
// last, owns the main form, runs the message loop, and shows any exception that
// escapes an event handler in the standard error box.
#pragma once

#include <appkit/Form.h>

#include <QApplication>

#include <exception>
#include <optional>
#include <string>

namespace appkit {

// Joined before the toolkit starts, left after it has gone.
class ApartmentMembership {
public:
    ApartmentMembership();
    ~ApartmentMembership();
    ApartmentMembership(const ApartmentMembership&) = delete;
    ApartmentMembership& operator=(const ApartmentMembership&) = delete;

private:
    bool m_joined;
};

// While the toolkit starts: a display that cannot be opened ends the program
// with a plain explanation and status 1 instead of the toolkit's abort.
class DisplayCheck {
public:
    DisplayCheck();
    void done();
};

// What the toolkit is given of the command line: the program's name alone, so
// that none of its own options (-reverse, -style, -platform, ...) changes the program.
class ProgramName {
protected:
    explicit ProgramName(const char* name);
    int m_argc = 1;
    char* m_argv[2];

private:
    std::string m_name;
};

class Application : private ApartmentMembership, private DisplayCheck, private ProgramName, public QApplication {
public:
    // Only argv[0] reaches the toolkit; see TakeArguments for the rest.
    Application(int& argc, char** argv);
    ~Application() override;

    // The program's command line, before the toolkit starts: --help and
    // --version print `help` or `version` (a line each) and give exit status 0;
    // any other argument is ignored with a one-line warning on standard error.
    // Nothing when the program goes on.
    static std::optional<int> TakeArguments(int argc, char** argv, const char* help, const char* version);

    // Creates the main form (start-up hook included) and points `ref` at it.
    template <class F>
    void CreateForm(F*& ref)
    {
        auto form = createForm<F>();
        ref = form.get();
        m_mainForm = std::move(form);
    }

    // Shows the main form and runs the message loop until it is closed.
    void Run();

    // The program's icon for all its windows (the taskbar shows it): the
    // installed theme icon `name`, else the image at `fallback` (a resource).
    void SetIcon(const char* name, const char* fallback);

    bool notify(QObject* receiver, QEvent* event) override;

    // The standard error box for an exception that left a handler.
    static void HandleException(std::exception_ptr error);

    // The box's title: the program file's name without folder and extension,
    // every letter after the first in lower case.
    static QString Title(const QString& programPath);
    // The box's text: the message, with a full stop added when it is not empty
    // and its last character sorts after ".". A long message is cut, and what
    // was left out of it is counted before the stop.
    static std::string BoxText(std::string message);
    // The most characters of a message the box shows, and of each line of it
    // (a box is for reading a message, not a receipt); the rest is counted. What
    // does not fit on the screen scrolls inside the box.
    static constexpr size_t kBoxTextLimit = 4096;
    static constexpr size_t kBoxLineLimit = 4096;
    static std::string MessageOf(std::exception_ptr error);

private:
    FormHolder<Form> m_mainForm;
};

} // namespace appkit
