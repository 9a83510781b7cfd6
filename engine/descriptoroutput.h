// A write-only device on a file descriptor that keeps the system's reason of a failed write.
#pragma once

#include <QIODevice>
#include <QString>

namespace processio {

// Writes to a descriptor (standard output by default) without a buffer of its own; the first
// failure ends all writing and is kept with the system's reason.
class DescriptorOutput : public QIODevice
{
public:
    explicit DescriptorOutput(int fd = 1);
    // Empty while every write succeeded, else the system's reason for the first that failed.
    QString failure() const { return reason; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override;

private:
    const int fd;
    QString reason;
};

}  // namespace processio
