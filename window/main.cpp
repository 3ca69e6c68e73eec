/*
 * Shows the main window and returns the event loop's exit code.
 */
#include "window/frmflash.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    frmFlash window;
    window.show();
    return app.exec();
}
