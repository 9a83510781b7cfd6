// The "Devices" dock: the device table as a tree, with filtering on a device or endpoint.
#pragma once

#include "devicetable.h"

#include <QDockWidget>

#include <memory>

class CaptureStore;
class PacketStore;
class QAbstractItemView;
class QTreeWidgetItem;
class Ui_DevicesDock;

class DevicesDock : public QDockWidget
{
    Q_OBJECT

public:
    // Shows what was decoded from captureStore's current store, which must outlive the dock.
    explicit DevicesDock(const CaptureStore& captureStore, QWidget* parent = nullptr);
    ~DevicesDock() override;

    // The view whose first transfer of a selected device or endpoint gets selected.
    void setTransfersView(QAbstractItemView* view) { transfers = view; }
    // The address and endpoint (-1: none) of the selected node; -1, -1 without a selection.
    QPair<int, int> selectedTarget() const;

    // A new copy of the decoder's device table. While an address or endpoint filter is on
    // (restricted), a decoding of the capture already shown misses the descriptors that the
    // filter hides: the tree then stays as it was, with a line saying so. A copy from another
    // capture (Clear, Open) is always taken; one decoded from a capture no longer held (from) is dropped.
    void offerDevices(const DeviceList& devices, const CaptureRef& from, bool restricted);

    // The views were emptied: when the packet store is no longer the one the tree shows
    // (Clear, Open), the tree empties too.
    void viewsCleared();

public slots:
    // Rebuilds the tree from a copy of the device table, keeping the selection.
    void setDevices(const DeviceList& devices);

signals:
    // The user asked to show only this address and endpoint (-1: every endpoint).
    void filterRequested(int address, int endpoint);

private:
    void selectionChanged();
    // Selects the top-level transfers item whose packet range starts at packet number.
    void selectTransfer(uint32_t packet);

    Ui_DevicesDock* ui;
    QAbstractItemView* transfers = nullptr;
    // The packet store whose decoding the tree shows.
    const CaptureStore& capture;
    std::weak_ptr<const PacketStore> shownCapture;
};
