// The Devices dock: device > configuration > interface > endpoint, filled as descriptors arrive.
#include "devicesdock.h"

#include "capturestore.h"
#include "cells.h"
#include "dataparse.h"
#include "devicetree.h"
#include "modelroles.h"
#include "ui_devicesdock.h"

#include <QAbstractItemView>
#include <QSet>
#include <QTimer>
#include <QTreeWidgetItem>

namespace {

// Item data: which address and endpoint a node stands for, where its first transfer starts,
// and a key that finds the same node again in a rebuilt tree.
constexpr int kAddressRole = Qt::UserRole;
constexpr int kEndpointRole = Qt::UserRole + 1;  // -1 for a device, configuration, interface
constexpr int kFirstTransferRole = Qt::UserRole + 2;
constexpr int kKeyRole = Qt::UserRole + 3;

QTreeWidgetItem* node(QTreeWidgetItem* parent, const QString& text, int address, int endpoint, uint32_t firstTransfer,
                      const QString& key)
{
    auto* item = new QTreeWidgetItem(parent, {text});
    item->setData(0, kAddressRole, address);
    item->setData(0, kEndpointRole, endpoint);
    item->setData(0, kFirstTransferRole, firstTransfer);
    item->setData(0, kKeyRole, key);
    return item;
}

}  // namespace

DevicesDock::DevicesDock(const CaptureStore& captureStore, QWidget* parent)
    : QDockWidget(parent), ui(new Ui_DevicesDock), capture(captureStore)
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("dock_devices"));
    connect(ui->tree_devices, &QTreeWidget::itemSelectionChanged, this, &DevicesDock::selectionChanged);
    connect(ui->pb_filter, &QPushButton::clicked, this, [this] {
        const QPair<int, int> t = selectedTarget();
        if (t.first >= 0)
            emit filterRequested(t.first, t.second);
    });
}

DevicesDock::~DevicesDock()
{
    delete ui;
}

void DevicesDock::offerDevices(const DeviceList& devices, const CaptureRef& from, bool restricted)
{
    const std::shared_ptr<const PacketStore> current = capture.current();
    // A list decoded from a capture that has since been cleared or replaced says nothing of this one.
    if (from.lock() != current)
        return;
    const bool sameCapture = !shownCapture.expired() && shownCapture.lock() == current;
    if (restricted && sameCapture && ui->tree_devices->topLevelItemCount() > 0) {
        ui->label_kept->show();
        return;
    }
    if (!sameCapture) {
        // Nothing of another capture's tree carries over: no selection, no folded node. (A
        // delivery carries only the latest list, so the new capture's may come without the
        // empty one of its start before it.)
        const QSignalBlocker block(ui->tree_devices);
        ui->tree_devices->clear();
    }
    shownCapture = current;
    ui->label_kept->hide();
    setDevices(devices);
}

void DevicesDock::viewsCleared()
{
    // The window empties its views before it replaces the store: look once it is done.
    QTimer::singleShot(0, this, [this] {
        const std::shared_ptr<const PacketStore> current = capture.current();
        if (!shownCapture.expired() && shownCapture.lock() == current)
            return;
        shownCapture = current;
        ui->label_kept->hide();
        setDevices({});
    });
}

void DevicesDock::setDevices(const DeviceList& devices)
{
    QTreeWidget* tree = ui->tree_devices;
    const QList<QTreeWidgetItem*> selected = tree->selectedItems();
    const QString selectedKey = selected.isEmpty() ? QString() : selected.first()->data(0, kKeyRole).toString();

    // Nodes the user folded stay folded; new ones come open.
    QSet<QString> folded;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->childCount() > 0 && !(*it)->isExpanded())
            folded.insert((*it)->data(0, kKeyRole).toString());

    // A rebuild must not look like the user's selection: no transfer is selected meanwhile.
    const QSignalBlocker block(tree);
    tree->clear();
    QTreeWidgetItem* reselect = nullptr;
    for (const DeviceEntry& d : devices) {
        const QString deviceKey = QString::number(d.address);
        auto* device = node(nullptr, devicetree::deviceLabel(d), d.address, -1, d.firstTransfer, deviceKey);
        tree->addTopLevelItem(device);
        QList<QTreeWidgetItem*> items{device};
        for (const devicetree::ConfigurationRef& ref : devicetree::configurationsOf(d)) {
            const ConfigurationEntry& c = *ref.entry;
            const QString configKey = deviceKey + (ref.otherSpeed ? "/other/" : "/") + QString::number(c.value);
            auto* config = node(device, devicetree::configurationLabel(c, ref.otherSpeed), d.address, -1,
                                d.firstTransfer, configKey);
            items << config;
            for (const InterfaceEntry& i : c.interfaces) {
                const QString interfaceKey = configKey + QStringLiteral("/%1.%2").arg(i.number).arg(i.alternate);
                auto* interface =
                    node(config, devicetree::interfaceLabel(i), d.address, -1, d.firstTransfer, interfaceKey);
                items << interface;
                for (const EndpointEntry& e : i.endpoints) {
                    const auto first = d.endpointFirstTransfer.find(e.bEndpointAddress);
                    items << node(interface, devicetree::endpointLabel(e), d.address, int(e.number()),
                                  first == d.endpointFirstTransfer.end() ? 0 : first->second,
                                  interfaceKey + '/' + QString::number(e.bEndpointAddress));
                }
            }
        }
        for (QTreeWidgetItem* item : items)
            if (!reselect && !selectedKey.isEmpty() && item->data(0, kKeyRole).toString() == selectedKey)
                reselect = item;
    }
    tree->expandAll();
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if (folded.contains((*it)->data(0, kKeyRole).toString()))
            (*it)->setExpanded(false);
    if (reselect)
        reselect->setSelected(true);
    ui->pb_filter->setEnabled(reselect != nullptr);
    // The button names what is selected; with nothing selected any more it says so.
    if (!reselect)
        ui->pb_filter->setText(tr("Filter on the selected device"));
}

QPair<int, int> DevicesDock::selectedTarget() const
{
    const QList<QTreeWidgetItem*> selected = ui->tree_devices->selectedItems();
    if (selected.isEmpty())
        return {-1, -1};
    const QTreeWidgetItem* item = selected.first();
    return {item->data(0, kAddressRole).toInt(), item->data(0, kEndpointRole).toInt()};
}

void DevicesDock::selectionChanged()
{
    const QPair<int, int> t = selectedTarget();
    ui->pb_filter->setEnabled(t.first >= 0);
    if (t.first < 0) {
        ui->pb_filter->setText(tr("Filter on the selected device"));
        return;
    }
    ui->pb_filter->setText(t.second < 0 ? tr("Filter on address %1").arg(t.first)
                                        : tr("Filter on address %1, endpoint %2").arg(t.first).arg(t.second));
    const QTreeWidgetItem* item = ui->tree_devices->selectedItems().first();
    const uint32_t first = item->data(0, kFirstTransferRole).toUInt();
    if (first)
        selectTransfer(first);
}

void DevicesDock::selectTransfer(uint32_t packet)
{
    if (!transfers || !transfers->model())
        return;
    QAbstractItemModel* model = transfers->model();
    // A transfer block's first line ends in the cell "packages" = "first ~ last".
    const QString wanted = QString::number(packet) + QStringLiteral(" ~ ");
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex index = model->index(r, 0);
        const CellTable table = index.data(ModelRole::Table).value<CellTable>();
        if (table.isEmpty())
            continue;
        for (const CellMap& cell : table.first()) {
            if (cell.value(cellkey::kKey) == QLatin1String("packages") &&
                cell.value(cellkey::kValue).startsWith(wanted)) {
                transfers->setCurrentIndex(index);
                transfers->scrollTo(index);
                return;
            }
        }
    }
}
