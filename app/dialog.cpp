// The Trace Config dialog: stores the chosen speed code (1 low, 2 full, 3 high) on OK.
#include "dialog.h"

#include "interface.h"
#include "ui_dialog.h"

Dialog::Dialog(QWidget *parent) : QDialog(parent), ui(new Ui_Dialog)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Trace Config"));
}

Dialog::~Dialog()
{
    delete ui;
}

// Connected by name after accept(), so the code is stored before the dialog's exec() returns.
void Dialog::on_buttonBox_accepted()
{
    interface::set_trace_speed(ui->cb_speed->currentIndex() + 1);
}
