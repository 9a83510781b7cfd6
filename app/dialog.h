// The Trace Config dialog: chooses the bus speed before a capture starts.
#pragma once

#include "extcap.h"

#include <QDialog>

#include <memory>
#include <vector>

class BackgroundTask;
class ExtcapOptionsForm;
class QComboBox;
class QLabel;
class QStackedWidget;
class Ui_Dialog;

class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget* parent = nullptr);
    ~Dialog() override;

    // The speed code chosen when OK closed the dialog: 1 low, 2 full, 3 high; 0 before that.
    int speedCode() const { return speed_code; }

    // The "Source" choice: the capture library (the speed form), or an extcap interface (its
    // options form). The extcap programs are listed off the window's thread while the dialog
    // is open; their interfaces join the choice once listed.
    bool extcapChosen() const;
    QString extcapProgram() const;  // empty for the capture library
    QString extcapInterface() const;
    // The capture's arguments, "{fifo}" where the FIFO's path goes.
    QStringList extcapArguments() const;
    bool listingDone() const { return listing_done; }

signals:
    void listingComplete();

protected:
    // Checks the options of an extcap interface (required ones given, numbers in range)
    // before the dialog closes, and remembers them.
    void accept() override;

private slots:
    void on_buttonBox_accepted();

private:
    // The source row, the listing thread and the options form (dialog_source.cpp).
    void setUpSource();
    void endListing();
    void listingFinished();
    void sourceChosen(int index);

    Ui_Dialog* ui;
    struct Listing;
    std::shared_ptr<Listing> listing;
    BackgroundTask* lister = nullptr;  // runs the listing off the window's thread
    struct Source {
        QString program;
        extcap::Interface itf;
    };
    std::vector<Source> sources;  // the extcap interfaces, from the choice's second item on
    QComboBox* cb_source = nullptr;
    QLabel* label_listing = nullptr;
    QStackedWidget* stack = nullptr;
    ExtcapOptionsForm* options = nullptr;
    bool listing_done = false;
    int speed_code = 0;
};
