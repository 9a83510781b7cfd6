// The keyboard's way into the window: menu mnemonics (Alt+letter), F10 for the menu bar, and
// Ctrl+Q, which quits through the same question as closing the window.
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

void MainWindow::setupKeys()
{
    // The titles keep their texts; the mnemonic only underlines a letter.
    ui->menu_F->setTitle(QStringLiteral("&FIle"));
    ui->menu_T->setTitle(QStringLiteral("&Tools"));
    ui->menuHelp->setTitle(QStringLiteral("&Help"));

    auto* menuKey = new QAction(this);
    menuKey->setObjectName(QStringLiteral("action_menubar"));
    menuKey->setShortcut(QKeySequence(Qt::Key_F10));
    menuKey->setShortcutContext(Qt::WindowShortcut);
    connect(menuKey, &QAction::triggered, this, [this] {
        ui->menubar->setFocus(Qt::ShortcutFocusReason);
        ui->menubar->setActiveAction(ui->menu_F->menuAction());
    });
    addAction(menuKey);

    // Exit goes through close(), so unsaved packets are asked about first.
    ui->actionExit_E->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    ui->actionExit_E->setShortcutContext(Qt::WindowShortcut);
    ui->actionExit_E->setToolTip(QStringLiteral("Exit: close the window; unsaved packets are asked about first (%1)")
                                     .arg(ui->actionExit_E->shortcut().toString(QKeySequence::NativeText)));
    addAction(ui->actionExit_E);
}
