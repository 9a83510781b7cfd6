// Program entry: the application object, the main window and the application style sheet.
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    MainWindow w;
    w.show();
    a.setStyleSheet(applicationStyleSheet());
    return a.exec();
}
