// The Trace Config dialog: keeps the chosen speed code (1 low, 2 full, 3 high) and stores the
// capture memory limit on OK.
#include "dialog.h"

#include "capturelimit.h"
#include "ui_dialog.h"

#include <algorithm>

Dialog::Dialog(QWidget* parent) : QDialog(parent), ui(new Ui_Dialog)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Trace Config"));
    setUpSource();
    // Default: BUSLENS_CAPTURE_LIMIT_MB, else half of the physical memory.
    ui->sb_limit->setValue(int(std::min<uint64_t>(capturelimit::limitMegabytes(), uint64_t(ui->sb_limit->maximum()))));
}

Dialog::~Dialog()
{
    endListing();
    delete ui;
}

// Connected by name after accept(), so the code is stored before the dialog's exec() returns.
void Dialog::on_buttonBox_accepted()
{
    speed_code = ui->cb_speed->currentIndex() + 1;
    capturelimit::setLimit(uint64_t(ui->sb_limit->value()) * 1024 * 1024);
}
