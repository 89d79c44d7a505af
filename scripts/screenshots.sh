#!/usr/bin/env bash
# Pictures of the desktop program for docs/: the main window with no input and after a finished
# run and with the update banner, the settings panel at the minimum size, and the review window
# at 12 and 24 points, in a light and a dark palette, drawn by the program under Xvfb (a real X
# server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
mkdir -p docs
for palette in light dark; do
    ELVORA_SCREENSHOT_DIR="$(pwd)/docs" ELVORA_PALETTE="$palette" QT_QPA_PLATFORM=xcb \
        OMP_THREAD_LIMIT=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
        build/tests/test_main_window \
        --gtest_filter='MainWindowTest.EveryControlHasAnAccessibleName:MainWindowTest.AWholeRunByKeyPressesAlone'
    ELVORA_SCREENSHOT_DIR="$(pwd)/docs" ELVORA_PALETTE="$palette" QT_QPA_PLATFORM=xcb \
        OMP_THREAD_LIMIT=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
        build/tests/test_review_window \
        --gtest_filter='ReviewWindowTest.RowsShowTheirEntryAndNameEveryControl'
    ELVORA_SCREENSHOT_DIR="$(pwd)/docs" ELVORA_PALETTE="$palette" QT_QPA_PLATFORM=xcb \
        OMP_THREAD_LIMIT=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
        build/tests/test_update_prompts \
        --gtest_filter='UpdatePromptsTest.TheQuietCheckShowsTheBannerAndTheDownloadFillsTheBar'
    ELVORA_SCREENSHOT_DIR="$(pwd)/docs" ELVORA_PALETTE="$palette" QT_QPA_PLATFORM=xcb \
        OMP_THREAD_LIMIT=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
        build/tests/test_settings_panel \
        --gtest_filter='SettingsPanelTest.EveryControlIsNamedAndTheAdvancedAreaFolds'
done
ls -l docs/*.png
