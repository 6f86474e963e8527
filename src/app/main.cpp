// upd: brings the directory it lives in up to date with a tree published on an FTP server.
#include "app/startup.h"
#include "ui/window.h"

int main(int argc, char** argv) {
    startUp(argc > 0 ? argv[0] : nullptr);
    if (bgImage == nullptr) runWithoutWindow();
    runWithWindow();
    shutDown();
}
