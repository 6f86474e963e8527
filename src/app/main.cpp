// upd: brings the directory it lives in up to date with a published release: a tree listed by an
// FTP server, or one under a signed manifest on FTP or any static HTTPS host or CDN.
#include <cstdio>

#include "app/command_line.h"
#include "app/publisher_key.h"
#include "app/startup.h"
#include "app/version_text.h"
#include "platform/platform.h"
#include "ui/window.h"

int main(int argc, char** argv) {
    // What only prints needs no directory, log or lock: it answers even where nothing can start.
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.mode != Mode::Window) platform::useParentConsole();
    switch (line.mode) {
    case Mode::Help:
        std::fputs(helpText().c_str(), stdout);
        return 0;
    case Mode::Version:
        std::fputs(versionText(PUBLISHER_KEY).c_str(), stdout);
        return 0;
    case Mode::Invalid:
        std::fprintf(stderr, "upd: %s; see upd --help\n", line.problem.c_str());
        return EXIT_CANNOT_START;
    default:
        break;
    }
    // Never destroyed: every way out of the program ends the process inside one of these calls.
    Program program(argc > 0 ? argv[0] : nullptr, line);
    if (line.mode == Mode::NoWindow) program.runUpdateOnConsole();
    if (line.mode == Mode::Check) program.runCheck();
    if (line.mode == Mode::Verify) program.runVerify();
    if (line.mode == Mode::Repair) program.runRepair();
    if (line.mode == Mode::RestorePrevious) program.runRestore();
    if (bgImage == nullptr) program.runWithoutWindow();
    program.runWithWindow();
    program.shutDown();
}
