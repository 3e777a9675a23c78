// flvgrab: the desktop program.
#include "app/BatchWindow.h"
#include "app/BrowserNetwork.h"
#include "app/CommandLine.h"
#include "app/DownloadFailureMessage.h"
#include "app/MainWindow.h"
#include "app/MergeWindow.h"
#include "app/MessageBoxes.h"
#include "app/Skin.h"
#include "app/StandardTranslations.h"
#include "app/WorkerThreads.h"
#include "files/Folders.h"

#include <unistd.h>
#include <QApplication>

#include <iostream>

int main(int argc, char** argv) {
    using namespace flvgrab;
    ProgramOptions options;
    int exitCode = 0;
    if (!app::ParseOptions(argc, argv, options, exitCode)) return exitCode;
    // Before the application object: the browser engine reads its flags when it starts.
    app::ApplyOptions(options);
    // The browser engine refuses to run its sandbox as root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }

    // The play window's scheme is registered by then too (app/PlayerService.cpp, at load time).
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("flvgrab"));
    // Standard buttons and dialogs speak the program's language.
    if (!app::LoadStandardTranslations()) {
        std::cerr << "flvgrab: Qt's Chinese translations are not installed "
                     "(qt6-translations-l10n); standard buttons stay in English\n";
    }
    // Command files and the program's own files land in the program's folder.
    const std::filesystem::path programFolder = ProgramFolder();
    if (chdir(programFolder.c_str()) != 0) {
        // Stay where we are; the files then land in the starting folder.
    }
    // A proxy the settings file names but that cannot be read: said, and nothing is started.
    if (const std::string problem = app::ProxyProblem(); !problem.empty()) {
        std::cerr << "flvgrab: " << problem << "\n";
        app::ShowMessage(QMessageBox::Critical, QString::fromStdString(problem),
                         [] { QCoreApplication::quit(); });
        application.exec();
        return 1;
    }
    app::InstallDownloadFailureMessage();
    app::RegisterBatchWindow();
    app::RegisterMergeWindow();
    // The process-wide objects: the skin library (the regular-expression objects are each
    // worker's own).
    app::CreateSkinLibrary();

    int result = 0;
    {
        app::MainWindow window;
        // Closing the main window ends the program, whatever other windows are open.
        app::EndProgramWhenClosed(window);
        window.Created();
        window.show();
        result = application.exec();
    }

    // Exit clean-up.
    app::JoinWorkers();
    app::RemoveDownloadFailureMessage();
    app::ReleaseSkinLibrary();
    return result;
}
