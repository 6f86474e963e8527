// upd: brings the directory it lives in up to date with a published release: a tree listed by an
// FTP server, or one under a signed manifest on FTP or any static HTTPS host or CDN.
#include "app/startup.h"
#include "ui/window.h"

int main(int argc, char** argv) {
    // Never destroyed: every way out of the program ends the process inside one of these calls.
    Program program(argc > 0 ? argv[0] : nullptr);
    if (bgImage == nullptr) program.runWithoutWindow();
    program.runWithWindow();
    program.shutDown();
}
