// The Trace Config dialog: chooses the bus speed before a capture starts.
#pragma once

#include <QDialog>

class Ui_Dialog;

class Dialog : public QDialog
{
    Q_OBJECT

public:
    explicit Dialog(QWidget *parent = nullptr);
    ~Dialog() override;

private slots:
    void on_buttonBox_accepted();

private:
    Ui_Dialog *ui;
};
