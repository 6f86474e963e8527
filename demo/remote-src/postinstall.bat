#!/bin/sh
# Demo post-install script. upd starts it with /bin/sh at Exit, from the program directory, once
# its signature checks out. It only leaves a marker there.
echo "postinstall.bat ran on $(date -u '+%Y-%m-%d %H:%M:%S UTC') in $(pwd)" > postinstall-ran.txt
