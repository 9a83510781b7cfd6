// Opening and saving capture files.
#include "mainwindow.h"

#include "capturefile.h"
#include "dataparse.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace {

const QString kZemtaFilter = QStringLiteral("usb data file (*.zemta)");
const QString kPcapFilter = QStringLiteral("pcap capture (*.pcap *.pcapng)");
const QString kOpenCaption = QStringLiteral("read usb data package");
const QString kSaveCaption = QStringLiteral("save usb data package");

QString fileFilters() { return kZemtaFilter + QStringLiteral(";;") + kPcapFilter; }

} // namespace

void MainWindow::on_action_open_triggered()
{
    const QString path = QFileDialog::getOpenFileName(nullptr, kOpenCaption, QDir::homePath(),
                                                      fileFilters());
    if (path.isEmpty()) {
        qWarning("cancle read");
        return;
    }

    // Read into a store of our own and swap it in only when the whole file read cleanly:
    // a bad file leaves the packets and the views as they were.
    std::vector<UsbPacket> packets;
    const capturefile::Result result = capturefile::readCapture(path, packets);
    if (!result.ok()) {
        if (result.status == capturefile::Status::OpenFailed)
            qWarning().noquote() << "can not open file to read:" << path;
        else
            qWarning().noquote() << result.message;
        QMessageBox::warning(this, kOpenCaption, result.status == capturefile::Status::OpenFailed
                                                     ? QStringLiteral("can not open file to read: ")
                                                           + result.message
                                                     : result.message);
        return;
    }

    const bool empty = packets.empty();
    dataParse::PackageSwap(packets);
    // A capture without packets shows nothing: the rebuild below finds no packet to replay,
    // so the views are emptied here.
    if (empty)
        on_action_clear_triggered();
    filterProc();
}

void MainWindow::on_action_save_triggered()
{
    QString chosenFilter;
    const QString path = QFileDialog::getSaveFileName(nullptr, kSaveCaption, QDir::homePath(),
                                                      fileFilters(), &chosenFilter);
    if (path.isEmpty()) {
        qWarning("cancel save");
        return;
    }

    const capturefile::Format format = chosenFilter == kPcapFilter
                                           ? capturefile::Format::Pcap
                                           : capturefile::formatForName(path);
    const capturefile::Result result =
        capturefile::writeCapture(path, dataParse::PackageSnapshot(), format);
    if (result.ok())
        return;
    if (result.status == capturefile::Status::OpenFailed)
        qWarning().noquote() << "can not open file to write:" << path;
    else
        qWarning().noquote() << result.message;
    QMessageBox::warning(this, kSaveCaption, result.status == capturefile::Status::OpenFailed
                                                 ? QStringLiteral("can not open file to write: ")
                                                       + result.message
                                                 : result.message);
}
