// The Trace Config dialog: stores the chosen speed code (1 low, 2 full, 3 high) on OK.
#include "dialog.h"

#include "ui_dialog.h"

#if __has_include("interface.h")
#include "interface.h"
#define BUSLENS_HAVE_WORKER 1
#endif

namespace {

void storeTraceSpeed(int code)
{
#ifdef BUSLENS_HAVE_WORKER
    interface::set_trace_speed(code);
#else
    // Without the capture engine there is no speed to keep.
    Q_UNUSED(code);
#endif
}

} // namespace

Dialog::Dialog(QWidget *parent) : QDialog(parent), ui(new Ui_Dialog)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Trace Config"));
}

Dialog::~Dialog()
{
    delete ui;
}

void Dialog::on_buttonBox_accepted()
{
    storeTraceSpeed(ui->cb_speed->currentIndex() + 1);
}
