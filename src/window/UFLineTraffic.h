// "Line traffic": the second window, beside the log. It shows what the
// connector's host saw the connector exchange with its terminal in the last
// test: a first line that answers whether anything was sent and answered, then
// a row per event. It follows a test as it runs, and can be saved (a file
// readable by its owner only: terminal traffic may hold what must not leak).
#pragma once

#include "LineTraffic.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

#include <functional>

class TFLineTraffic : public QWidget {
public:
    // `source` reads the last test's traffic as it stands.
    explicit TFLineTraffic(std::function<line::Traffic()> source, QWidget* parent = nullptr);

    // Reads the traffic again and shows what changed.
    void Refresh();
    // What it shows now.
    const line::Traffic& Shown() const { return m_traffic; }
    // Writes the summary and every row to `path`; false with `why`.
    bool SaveTo(const QString& path, QString& why) const;

    // How much of one event's bytes a row shows; a save keeps them all.
    static constexpr size_t kShownBytes = 4096;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void SaveClick();

    std::function<line::Traffic()> m_source;
    line::Traffic m_traffic;
    QLabel Label_SUMMARY;
    QTreeWidget Tree_EVENTS;
    QPushButton Button_SAVE;
    QGridLayout m_layout;
    QTimer m_follow;
    size_t m_shownEvents = 0;
    int64_t m_shownBegan = -1;
    int m_shownScope = -1;
};
