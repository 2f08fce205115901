#include <appkit/Application.h>

#include <comrt/com.h>

#include <QFileInfo>
#include <QMessageBox>

namespace appkit {

ApartmentMembership::ApartmentMembership() : m_joined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ApartmentMembership::~ApartmentMembership()
{
    if (m_joined)
        CoUninitialize();
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

Application::~Application()
{
    // The window goes (its tear-down hook first) while the toolkit still exists.
    m_mainForm.reset();
}

void Application::Run()
{
    if (!m_mainForm)
        return;
    m_mainForm->show();
    exec();
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(std::current_exception());
        return true;
    }
}

QString Application::Title(const QString& programPath)
{
    const QString name = QFileInfo(programPath).completeBaseName();
    return name.left(1) + name.mid(1).toLower();
}

std::string Application::BoxText(std::string message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        message.push_back('.');
    return message;
}

std::string Application::MessageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

void Application::HandleException(std::exception_ptr error)
{
    QMessageBox box(QMessageBox::Critical, Title(QCoreApplication::applicationFilePath()),
                    QString::fromLocal8Bit(BoxText(MessageOf(error))), QMessageBox::Ok);
    // Application-modal: every window of the program is disabled while it shows.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace appkit
