// Capture files mapped read-only: the store's index points into the mapping, and a file cut
// short under it is refused, never a crash.
#include "capturefile.h"
#include "mappedfile.h"
#include "packetstore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const QString kCaptures = QStringLiteral(BUSLENS_TEST_DATA "/captures");

// External bytes held in a vector of their own.
class VectorBytes : public PacketStore::ExternalBytes
{
public:
    explicit VectorBytes(size_t n) : bytes(n)
    {
        for (size_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(i * 7 + i / 4096);
    }
    const uint8_t* data() const override { return bytes.data(); }
    size_t size() const override { return bytes.size(); }
    std::vector<uint8_t> bytes;
};

}  // namespace

class TestMappedFile : public QObject
{
    Q_OBJECT

private slots:
    void storeIndexesExternalBytes();
    void filesAreReadInPlace_data();
    void filesAreReadInPlace();
    void fileCutUnderTheMapping_data() { filesAreReadInPlace_data(); }
    void fileCutUnderTheMapping();

private:
    QTemporaryDir dir;
};

// Packets at the start, across a 4 MiB window's end and at the very end read back in place;
// the external bytes are not counted as held, and the store keeps them alive. A packet of the
// store's own bytes goes after them.
void TestMappedFile::storeIndexesExternalBytes()
{
    const size_t size = (size_t(9) << 20) + 5;
    auto bytes = std::make_shared<VectorBytes>(size);
    const uint8_t* base = bytes->data();
    std::weak_ptr<VectorBytes> alive = bytes;
    {
        PacketStore store;
        store.useExternal(bytes);
        bytes.reset();
        QVERIFY(store.external() != nullptr);
        const struct {
            size_t at;
            uint32_t len;
        } packets[] = {{0, 3}, {(size_t(4) << 20) - 2, 9}, {0, 0}, {size - 1, 1}, {5000, 70000}};
        for (const auto& p : packets)
            store.appendExternal(base + p.at, p.len, p.at * 10, int32_t(p.len) + 1);
        QCOMPARE(store.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            const PacketStore::Packet got = store.at(i);
            QCOMPARE(got.length, packets[i].len);
            QCOMPARE(got.claimed, int32_t(packets[i].len) + 1);
            QCOMPARE(got.timestamp, uint64_t(packets[i].at * 10));
            if (got.length > 0)
                QCOMPARE(static_cast<const void*>(got.bytes), static_cast<const void*>(base + packets[i].at));
        }
        QVERIFY(store.bytesHeld() < 64 * 1024);
        // No bytes outside the external ones; bytes of its own after them, as a capture appends.
        QVERIFY_EXCEPTION_THROWN(store.appendExternal(base + size - 1, 2, 0, 2), std::logic_error);
        QVERIFY(!store.appendExternal(base, 2, 0, 2, store.bytesHeld() - 1));  // past the limit
        QCOMPARE(store.size(), 5u);
        const uint8_t own[4] = {1, 2, 3, 4};
        QCOMPARE(store.append(own, 4, 99), 5u);
        QVERIFY(store.at(5).bytes != own);
        QCOMPARE(std::vector<uint8_t>(store.at(5).bytes, store.at(5).bytes + 4), std::vector<uint8_t>(own, own + 4));
        QCOMPARE(store.at(0).bytes, base);
        QVERIFY(store.bytesHeld() >= 4096);
        QVERIFY(!alive.expired());
    }
    QVERIFY(alive.expired());
    PacketStore own;
    const uint8_t one = 1;
    own.append(&one, 1, 0);
    QVERIFY_EXCEPTION_THROWN(own.useExternal(std::make_shared<VectorBytes>(1)), std::logic_error);
}

void TestMappedFile::filesAreReadInPlace_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("pcap") << "mouse.pcap";
    QTest::newRow("zemta") << "mouse.zemta";
    QTest::newRow("pcapng") << "mouse.pcapng";
}

// Each format's file is mapped, its packets are the ones a copying read gives, and their bytes
// lie inside the mapping.
void TestMappedFile::filesAreReadInPlace()
{
    QFETCH(QString, file);
    const QString path = dir.filePath(file);
    if (!QFile::exists(path)) {
        std::vector<UsbPacket> packets;
        QVERIFY(capturefile::readCapture(kCaptures + "/mouse.pcap", packets).ok());
        QVERIFY(capturefile::writeCapture(path, packets, capturefile::formatForName(path)).ok());
    }
    std::shared_ptr<PacketStore> store;
    const capturefile::Result r = capturefile::readCapture(path, store);
    QVERIFY2(r.ok(), qPrintable(r.message));
    const auto* mapped = dynamic_cast<const MappedFile*>(store->external());
    QVERIFY(mapped);
    QCOMPARE(qint64(mapped->size()), QFileInfo(path).size());

    // The same file through a pipe is read through a buffer, into bytes of the store's own.
    QFile in(path);
    QVERIFY(in.open(QIODevice::ReadOnly));
    std::vector<UsbPacket> copied;
    {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        const QByteArray all = in.readAll();
        std::thread writer([&] {
            QCOMPARE(::write(fds[1], all.constData(), size_t(all.size())), ssize_t(all.size()));
            ::close(fds[1]);
        });
        const capturefile::Result piped = capturefile::readCapture(QStringLiteral("/dev/fd/%1").arg(fds[0]), copied);
        writer.join();
        ::close(fds[0]);
        QVERIFY2(piped.ok(), qPrintable(piped.message));
        QCOMPARE(piped.startTime, r.startTime);
    }
    QCOMPARE(size_t(store->size()), copied.size());
    const uint8_t* begin = mapped->data();
    for (uint32_t i = 0; i < store->size(); ++i) {
        const PacketStore::Packet p = store->at(i);
        QCOMPARE(p.timestamp, copied[i].timestamp);
        QCOMPARE(p.claimed, copied[i].length);
        QCOMPARE(std::vector<uint8_t>(p.bytes, p.bytes + p.length), copied[i].bytes);
        if (p.length > 0)
            QVERIFY(p.bytes >= begin && p.bytes + p.length <= begin + mapped->size());
    }
    QVERIFY(mappedFileTrouble(*store, path).isEmpty());
}

// A file cut short while its packets are held: reading every packet's bytes reads zeros past the
// new end instead of stopping the process, the trouble names the file, and a save from it is
// refused, the file saved before left as it was.
void TestMappedFile::fileCutUnderTheMapping()
{
    QFETCH(QString, file);
    const QString path = dir.filePath(QStringLiteral("cut-") + file);
    QFile::remove(path);
    std::vector<UsbPacket> packets;
    QVERIFY(capturefile::readCapture(kCaptures + "/mouse.pcap", packets).ok());
    QVERIFY(capturefile::writeCapture(path, packets, capturefile::formatForName(path)).ok());
    std::shared_ptr<PacketStore> store;
    QVERIFY(capturefile::readCapture(path, store).ok());
    const auto* mapped = dynamic_cast<const MappedFile*>(store->external());
    QVERIFY(mapped);
    QVERIFY(mapped->size() > 5 * 4096);

    QVERIFY(QFile::resize(path, 100));
    QCOMPARE(mappedFileTrouble(*store, path),
             path + QStringLiteral(" was cut from %1 to 100 bytes while it was open").arg(mapped->size()));
    unsigned sum = 0;
    for (uint32_t i = 0; i < store->size(); ++i) {
        const PacketStore::Packet p = store->at(i);
        for (uint32_t k = 0; k < p.length; ++k)
            sum += p.bytes[k];
    }
    QVERIFY(mapped->faulted());
    QCOMPARE(mappedFileTrouble(*store, path),
             path + QStringLiteral(" was cut short while it was open: its packets past the new end "
                                   "could not be read"));
    QVERIFY(sum > 0);  // the packets before the cut are still there

    const QString saved = dir.filePath(QStringLiteral("saved-") + file);
    QVERIFY(capturefile::writeCapture(saved, packets, capturefile::formatForName(saved)).ok());
    const QByteArray before = [&] {
        QFile f(saved);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    const capturefile::Result r =
        capturefile::writeCapture(saved, capturefile::PacketSource(*store), capturefile::formatForName(saved));
    QCOMPARE(r.status, capturefile::Status::Invalid);
    QVERIFY2(r.message.startsWith(saved + QStringLiteral(" was not written: the file its packets come "
                                                         "from was cut short")),
             qPrintable(r.message));
    QFile f(saved);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);

    // Opened again as it is now: refused as too short, not crashed.
    std::shared_ptr<PacketStore> again;
    const capturefile::Result reopened = capturefile::readCapture(path, again);
    QVERIFY(!reopened.ok() || !reopened.warning.isEmpty());
}

QTEST_GUILESS_MAIN(TestMappedFile)
#include "tst_mappedfile.moc"
