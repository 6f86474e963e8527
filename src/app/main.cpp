// upd: brings the directory it lives in up to date with a tree published on an FTP server.
#include "app/post_install.h"
#include "app/startup.h"
#include "ui/event_loop.h"
#include "ui/window.h"
#include "ui/window_channel.h"
#include "update/update_channel.h"

int main(int argc, char** argv) {
    startUp(argc > 0 ? argv[0] : nullptr);
    if (bgImage == nullptr) runWithoutWindow();
    static QueuedWindowChannel channel;
    setUpdateChannel(&channel);
    runEventLoop(runPostInstall);
    shutDown();
}
