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

// A file that cannot be opened is logged as "<openFailed> <path>"; any other failure with the
// reader's or writer's own message. Either way a message box says what went wrong.
void reportFileError(QWidget *parent, const QString &caption, const QString &openFailed,
                     const QString &path, const capturefile::Result &result)
{
    const bool notOpened = result.status == capturefile::Status::OpenFailed;
    if (notOpened)
        qWarning().noquote() << openFailed << path;
    else
        qWarning().noquote() << result.message;
    QMessageBox::warning(parent, caption,
                         notOpened ? openFailed + QLatin1Char(' ') + result.message : result.message);
}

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
        reportFileError(this, kOpenCaption, QStringLiteral("can not open file to read:"), path, result);
        return;
    }

    const bool empty = packets.empty();
    dataParse::PackageSwap(packets);
    dataParse::PackageSetStartTime(result.startTime);
    // A capture without packets shows nothing: the rebuild below finds no packet to replay,
    // so the views are emptied here.
    if (empty)
        clearModels();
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
        capturefile::writeCapture(path, dataParse::PackageSnapshot(), format,
                                  dataParse::PackageStartTime());
    if (result.ok())
        return;
    reportFileError(this, kSaveCaption, QStringLiteral("can not open file to write:"), path, result);
}
