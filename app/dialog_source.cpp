// The Trace Config dialog's "Source" choice: the capture library or an extcap interface, whose
// programs are listed off the window's thread while the dialog is open.
#include "dialog.h"

#include "backgroundtask.h"
#include "extcapform.h"
#include "ui_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <QtDebug>

#include <atomic>

// What the listing thread hands over once its end is told, and its Cancel.
struct Dialog::Listing {
    // Written on the worker thread and read only in listingFinished(), after the task has ended,
    // so it carries no lock of its own.
    extcap::Discovery result;
    // Atomic because the window's thread sets it while the discovery may be reading it on the
    // worker thread.
    std::atomic<bool> cancel{false};
};

// Needs ui->setupUi() to have run, as it moves the generated speed form into a stack. Page 0 of
// that stack is the speed form and page 1 the extcap options; sourceChosen() relies on this order.
void Dialog::setUpSource()
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(ui->horizontalLayout->contentsMargins());
    auto* label = new QLabel(QStringLiteral("Source:"), row);
    cb_source = new QComboBox(row);
    cb_source->setObjectName(QStringLiteral("cb_source"));
    cb_source->addItem(QStringLiteral("Capture library"));
    cb_source->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label->setBuddy(cb_source);
    layout->addWidget(label);
    layout->addWidget(cb_source, 1);
    label_listing = new QLabel(QStringLiteral("Looking for extcap programs..."), this);
    label_listing->setObjectName(QStringLiteral("label_listing"));

    // The capture library's form as it was, or the chosen interface's options.
    stack = new QStackedWidget(this);
    // Read before the form is taken out, since the layout no longer knows its index afterwards.
    // The stack goes in at this index before the two rows are inserted at the top; inserting those
    // first would shift the place it names.
    const int at = ui->verticalLayout->indexOf(ui->widget);
    ui->verticalLayout->removeWidget(ui->widget);
    stack->addWidget(ui->widget);
    // Has no parent here: the scroll area takes ownership in setWidget().
    options = new ExtcapOptionsForm;
    options->setObjectName(QStringLiteral("extcap_options"));
    auto* scroll = new QScrollArea(stack);
    scroll->setWidget(options);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    stack->addWidget(scroll);
    ui->verticalLayout->insertWidget(at, stack);
    ui->verticalLayout->insertWidget(0, row);
    ui->verticalLayout->insertWidget(1, label_listing);

    // Connected after the first item was added and the stack was filled. Adding an item to an
    // empty combo box makes it current, which would otherwise call sourceChosen() too early.
    connect(cb_source, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &Dialog::sourceChosen);

    listing = std::make_shared<Listing>();
    const QStringList programs = extcap::findPrograms();
    lister = new BackgroundTask(this);
    connect(lister, &BackgroundTask::finished, this, &Dialog::listingFinished);
    // The task holds its own reference to the listing and a copy of the program list, so it uses
    // no member of the dialog from the other thread.
    lister->run(
        [l = listing, programs] { l->result = extcap::discover(programs, extcap::kListingTimeoutMs, &l->cancel); });
}

// The destructor calls this before it deletes the ui, so the task has ended before the widgets go.
void Dialog::endListing()
{
    if (!listing)
        return;
    // A program still listing is killed: the wait is short. The end is taken here, never told.
    listing->cancel.store(true);
    lister->wait();
}

// Adds one combo row and one sources entry per interface, the unusable ones included, so that
// combo row n always stands for sources[n - 1].
void Dialog::listingFinished()
{
    const extcap::Discovery d = std::move(listing->result);
    // One line in the console per program left out; the list goes on without it.
    for (const QString& line : d.leftOut)
        qWarning().noquote() << "extcap program left out:" << line;
    // A combo box has no call that disables a single row; its default model, a QStandardItemModel,
    // can do it through the row's item.
    auto* model = qobject_cast<QStandardItemModel*>(cb_source->model());
    int usable = 0;
    for (const extcap::Program& p : d.programs) {
        for (const extcap::Interface& itf : p.interfaces) {
            const QString name = QStringLiteral("%1 (%2)").arg(itf.display, QFileInfo(p.path).fileName());
            const QString why = itf.whyNotUsable();
            cb_source->addItem(why.isEmpty() ? name : QStringLiteral("%1: %2").arg(name, why));
            const int row = cb_source->count() - 1;
            cb_source->setItemData(row, why.isEmpty() ? name : why, Qt::ToolTipRole);
            sources.push_back({p.path, itf});
            if (!why.isEmpty() && model)
                model->item(row)->setEnabled(false);
            else
                ++usable;
        }
    }
    // With three interfaces of which one gives a reason against its use, this reads "3 extcap
    // interfaces found, 2 of them usable".
    label_listing->setText(
        QStringLiteral("%1 extcap interfaces found, %2 of them usable").arg(sources.size()).arg(usable));
    // Set before the signal, so that a slot asking listingDone() already gets true.
    listing_done = true;
    emit listingComplete();
}

void Dialog::sourceChosen(int index)
{
    // Row 0 is the capture library and -1 means no row; both show the speed form. Row 2, for
    // example, leads to sources[1].
    if (index <= 0 || index > int(sources.size())) {
        stack->setCurrentIndex(0);
        return;
    }
    const Source& s = sources[size_t(index - 1)];
    options->setInterface(s.program, s.itf);
    stack->setCurrentIndex(1);
    // The options differ in number from one interface to the next, so the window is fitted to the
    // new page.
    adjustSize();
}

bool Dialog::extcapChosen() const
{
    // Rows above 0 come only from listingFinished(), so a true result also means that sources has
    // an entry at index - 1. The accessors below index it on that ground.
    return cb_source && cb_source->currentIndex() > 0;
}

QString Dialog::extcapProgram() const
{
    return extcapChosen() ? sources[size_t(cb_source->currentIndex() - 1)].program : QString();
}

QString Dialog::extcapInterface() const
{
    return extcapChosen() ? sources[size_t(cb_source->currentIndex() - 1)].itf.value : QString();
}

QStringList Dialog::extcapArguments() const
{
    if (!extcapChosen())
        return {};
    // The options are read from the form at the time of the call, so this must be asked while the
    // dialog still exists.
    return extcap::captureArguments(extcapInterface(), options->args(), options->choices(), QStringLiteral("{fifo}"));
}

void Dialog::accept()
{
    if (extcapChosen()) {
        const QString problem = extcap::checkChoices(options->args(), options->choices());
        if (!problem.isEmpty()) {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Trace Config"), problem, QMessageBox::Ok, this);
            box.setObjectName(QStringLiteral("optionProblem"));
            box.exec();
            // Returning without QDialog::accept() keeps the dialog open, with the user's entries
            // still in the form.
            return;
        }
        options->remember();
    }
    QDialog::accept();
}
