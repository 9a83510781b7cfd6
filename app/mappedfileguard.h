// Watches the capture file whose mapping the shown packets are read from.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class PacketStore;

// A file cut short or changed on disk while its packets are shown from its mapping can no longer
// be read as it was: once a check finds that (every second, and on check()), troubled() says so,
// once, with a sentence naming the file. A store holding its own bytes is not watched.
class MappedFileGuard : public QObject
{
    Q_OBJECT

public:
    explicit MappedFileGuard(QObject* parent = nullptr);
    // Watches store, read from path, in place of what was watched before.
    void watch(const std::shared_ptr<const PacketStore>& store, const QString& path);
    void stop();
    // Checks now; true when the file is fine (or nothing is watched).
    bool check();

signals:
    void troubled(const QString& message);

private:
    QTimer timer;
    std::weak_ptr<const PacketStore> store;
    QString path;
};
