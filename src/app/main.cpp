// flvgrab: the desktop program.
#include "app/AppShell.h"
#include "app/BatchWindow.h"
#include "app/MainWindow.h"
#include "app/MergeWindow.h"
#include "app/Skin.h"
#include "tools/Folders.h"

#include <unistd.h>
#include <QApplication>

int main(int argc, char** argv) {
    using namespace flvgrab;
    app::AppOptions options;
    int exitCode = 0;
    if (!app::ParseOptions(argc, argv, options, exitCode)) return exitCode;
    // Before the application object: the browser engine reads its flags when it starts.
    app::ApplyOptions(options);
    // The browser engine refuses to run its sandbox as root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }

    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("flvgrab"));
    // Command files and the program's own files land in the program's folder.
    const std::filesystem::path programFolder = ProgramFolder();
    if (chdir(programFolder.c_str()) != 0) {
        // Stay where we are; the files then land in the starting folder.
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
