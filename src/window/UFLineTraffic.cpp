#include "UFLineTraffic.h"

#include "WriteAll.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QMessageBox>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// While a test runs its events come in; four reads a second follow it closely enough.
constexpr int kFollowMs = 250;

QString shown(const std::string& text, size_t bytes, size_t of)
{
    QString q = QString::fromUtf8(text);
    if (bytes < of)
        q += QString(" … (%1 more bytes; Save keeps them all)").arg(of - bytes);
    return q;
}

} // namespace

TFLineTraffic::TFLineTraffic(std::function<line::Traffic()> source, QWidget* parent)
    : QWidget(parent, Qt::Window), m_source(std::move(source)), Label_SUMMARY(this), Tree_EVENTS(this),
      Button_SAVE(this), m_layout(this)
{
    setObjectName("FLineTraffic");
    setWindowTitle("Line traffic");
    resize(900, 420);
    Label_SUMMARY.setObjectName("Label_SUMMARY");
    Label_SUMMARY.setWordWrap(true);
    Label_SUMMARY.setTextInteractionFlags(Qt::TextSelectableByMouse);
    Tree_EVENTS.setObjectName("Tree_EVENTS");
    Tree_EVENTS.setRootIsDecorated(false);
    Tree_EVENTS.setUniformRowHeights(true);
    Tree_EVENTS.setHeaderLabels({"Time (ms)", "Event", "Endpoint", "Bytes", "Hex", "Text"});
    Tree_EVENTS.setAccessibleName("Line traffic events");
    Tree_EVENTS.header()->setStretchLastSection(true);
    // The system's fixed face: hex lines up, and it has the control pictures the text shows.
    Tree_EVENTS.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    for (int column = 0; column < 4; ++column)
        Tree_EVENTS.header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    Tree_EVENTS.header()->resizeSection(4, 320);
    Button_SAVE.setObjectName("Button_SAVE");
    Button_SAVE.setText("Save…");
    m_layout.addWidget(&Label_SUMMARY, 0, 0);
    m_layout.addWidget(&Tree_EVENTS, 1, 0);
    m_layout.addWidget(&Button_SAVE, 2, 0, Qt::AlignRight);
    m_layout.setRowStretch(1, 1);
    connect(&Button_SAVE, &QPushButton::clicked, this, [this] { SaveClick(); });
    m_follow.setInterval(kFollowMs);
    connect(&m_follow, &QTimer::timeout, this, [this] { Refresh(); });
}

void TFLineTraffic::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    Refresh();
    m_follow.start();
}

void TFLineTraffic::hideEvent(QHideEvent* event)
{
    m_follow.stop();
    QWidget::hideEvent(event);
}

void TFLineTraffic::Refresh()
{
    m_traffic = m_source();
    const line::Summary summary = line::summarize(m_traffic);
    Label_SUMMARY.setText(QString::fromUtf8(summary.sentence));
    // A new test (or a record that was read before its host wrote more) starts the rows again.
    if (m_traffic.beganNs != m_shownBegan || int(m_traffic.scope) != m_shownScope ||
        m_traffic.events.size() < m_shownEvents) {
        Tree_EVENTS.clear();
        m_shownEvents = 0;
        m_shownBegan = m_traffic.beganNs;
        m_shownScope = int(m_traffic.scope);
    }
    const std::vector<line::Row> rows = line::rows(m_traffic);
    for (size_t i = m_shownEvents; i < rows.size(); ++i) {
        const line::Row& r = rows[i];
        if (r.quiet)
            continue;
        const line::Event& e = m_traffic.events[i];
        // The tree owns its items.
        QTreeWidgetItem* item = std::make_unique<QTreeWidgetItem>().release();
        Tree_EVENTS.addTopLevelItem(item);
        item->setText(0, QString::number(r.ms, 'f', 3));
        item->setText(1, QString::fromUtf8(r.direction));
        item->setText(2, QString::fromUtf8(r.endpoint));
        if (e.bytes()) {
            const size_t count = e.data.size();
            const std::string part = e.data.substr(0, kShownBytes);
            item->setText(3, QString::number(r.count));
            item->setText(4, shown(line::hex(part), part.size(), count));
            item->setText(5, shown(line::printable(part), part.size(), count));
        } else {
            item->setText(5, QString::fromUtf8(r.text));
        }
        item->setTextAlignment(0, Qt::AlignRight);
        item->setTextAlignment(3, Qt::AlignRight);
    }
    if (rows.size() > m_shownEvents)
        Tree_EVENTS.scrollToBottom();
    m_shownEvents = rows.size();
    Button_SAVE.setEnabled(m_traffic.scope == line::Scope::Recorded);
}

bool TFLineTraffic::SaveTo(const QString& path, QString& why) const
{
    const std::string text = line::report(m_traffic);
    // Readable by its owner only, also when it replaces a file that others could read.
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
        why =
            fd >= 0 && !S_ISREG(st.st_mode) ? "it is not a regular file" : QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const bool written = WriteAll(fd, text);
    const int error = errno;
    if (::close(fd) != 0 || !written) {
        why = QString::fromLocal8Bit(std::strerror(written ? errno : error));
        return false;
    }
    return true;
}

void TFLineTraffic::SaveClick()
{
    Refresh();
    const QString path = QFileDialog::getSaveFileName(this, "Save line traffic", "line-traffic.txt",
                                                      "Text files (*.txt);;All files (*)");
    if (path.isEmpty())
        return;
    QString why;
    if (!SaveTo(path, why))
        QMessageBox::warning(this, "Line traffic", "Cannot save " + path + ": " + why);
}
