// Program entry: the command line, the application object, the main window and its style sheet.
#include "commandline.h"
#include "mainwindow.h"
#include "processio.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    // File names keep their bytes, even those that are not UTF-8; a closed standard output
    // is a failed write, not the end of the program.
    processio::keepFileNameBytes();
    processio::ignoreBrokenPipe();

    // Answered before the application object exists, which would need a display.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine commandLine = parseCommandLine(arguments);
    switch (commandLine.action) {
    case CommandLine::Action::Help:
    case CommandLine::Action::Version: {
        // A write that fails (a full disk, a closed pipe) is an error, as in the tools.
        const QString failure = processio::writeToStdout(commandLine.text.toLocal8Bit());
        if (failure.isEmpty())
            return 0;
        std::fprintf(stderr, "buslens: standard output: %s\n", failure.toLocal8Bit().constData());
        return 2;
    }
    case CommandLine::Action::Error:
        std::fprintf(stderr, "buslens: %s\n", commandLine.text.toLocal8Bit().constData());
        return 2;
    case CommandLine::Action::Run: break;
    }

    // The trace lines of decoder, worker and window are off unless asked for.
    if (commandLine.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("buslens.trace.debug=true"));
    QApplication a(argc, argv);
    // The desktop entry's name lets a window manager match the window to it and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.buslens.Buslens"));
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/app/%1.png").arg(size), QSize(size, size));
    a.setWindowIcon(icon);
    // Settings (Recent Files, the folder used last) go to ~/.config/buslens/buslens.conf.
    QCoreApplication::setOrganizationName(QStringLiteral("buslens"));
    QCoreApplication::setApplicationName(QStringLiteral("buslens"));
    MainWindow w;
    w.show();
    a.setStyleSheet(applicationStyleSheet());
    // The file opens once the event loop runs, so its message box (for a bad file) has a
    // shown window to sit on.
    if (!commandLine.file.isEmpty()) {
        const QString file = commandLine.file;
        QTimer::singleShot(0, &w, [&w, file] { w.openFile(file); });
    }
    if (!commandLine.liveInput.isEmpty()) {
        const QString stream = commandLine.liveInput;
        QTimer::singleShot(0, &w, [&w, stream] { w.startLiveInput(stream); });
    }
    return a.exec();
}
