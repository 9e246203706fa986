#!/usr/bin/env bash
# The main job on a fresh Debian machine, in one command: installs what is
# missing, builds (Release, in build-demo/), and shows the sample plugin
# with samples/hello.txt in pluginviewer. With a display the window opens
# (close it to end the demo); without one an Xvfb server is started and the
# window is written to build-demo/demo.png instead. The replayer, the client
# library and the manual pages are built too, for the README's examples and
# for cmake --install.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --demo

echo "== building (Release, build-demo/)"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
# The whole tree (without the tests), so that it also installs:
# cmake --install build-demo --prefix PREFIX.
cmake --build build-demo -j "$(nproc)"

viewer=build-demo/viewer/pluginviewer
plugin=build-demo/plugins/sample/libkelvosampleplugin.so
document=samples/hello.txt

if [ -n "${DISPLAY:-}" ]; then
  echo "== pluginviewer $plugin $document (close the window to end)"
  "$viewer" "$plugin" "$document"
else
  source tools/xvfb.sh
  shot=build-demo/demo.png
  echo "== no display: pluginviewer on Xvfb $DISPLAY, screenshot to $shot"
  "$viewer" --screenshot "$shot" --after 1000 "$plugin" "$document"
  echo "screenshot written: $PWD/$shot"
fi
