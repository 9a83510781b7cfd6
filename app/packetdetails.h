// The Packet Details dock's widget: everything about the selected packet, transaction or transfer.
#pragma once

#include "timeformat.h"

#include <QPersistentModelIndex>
#include <QString>
#include <QWidget>

#include <vector>

class CaptureStore;
class PacketStore;
class QModelIndex;
class Ui_PacketDetails;

// The 0-based store position of an item's first packet (the model's FirstPacket role; a
// packet's field line stands for its packet), -1 when it has none.
int firstPacketOf(const QModelIndex& index);

// The store positions of the packets an item stands for: a packet item its own, a transaction
// or transfer those of the packet items below it.
std::vector<int> packetsOf(const QModelIndex& index);

// The bytes between PID and CRC16 of every data packet among positions, in order.
QByteArray payloadOf(const PacketStore& store, const std::vector<int>& positions);

class PacketDetails : public QWidget
{
    Q_OBJECT

public:
    // Describes items of captureStore's current store, which must outlive the dock.
    explicit PacketDetails(const CaptureStore& captureStore, QWidget* parent = nullptr);
    ~PacketDetails() override;

    // Shows what index stands for; an invalid index empties the text.
    void showItem(const QModelIndex& index);
    QString text() const;
    // Durations in this format; the item shown is described again.
    void setTimeFormat(timeformat::Format format);

    // The text for index, read from store (a packet's bytes and times) and the item's cells.
    static QString describe(const QModelIndex& index, const PacketStore& store,
                            timeformat::Format format = timeformat::Format::Automatic);
    // The text for the packet at a store position.
    static QString describePacket(const PacketStore& store, int position, const QString& error);

private:
    Ui_PacketDetails* ui;
    const CaptureStore& capture;
    QPersistentModelIndex shown;
    timeformat::Format format = timeformat::Format::Automatic;
};
