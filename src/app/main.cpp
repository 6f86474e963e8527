// upd: brings the directory it lives in up to date with a tree published on an FTP server.
#include "app/startup.h"
#include "ui/window.h"

int main(int argc, char** argv) {
    // Never destroyed: every way out of the program ends the process inside one of these calls.
    Program program(argc > 0 ? argv[0] : nullptr);
    if (bgImage == nullptr) program.runWithoutWindow();
    program.runWithWindow();
    program.shutDown();
}
