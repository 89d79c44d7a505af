#!/usr/bin/env bash
# Pictures of the desktop program for docs/: the main window with no input and after a finished
# run and with the update banner, the key dialog when the key store does not answer, the
# settings panel at the minimum size, and the review window at 12 and 24 points, in a light and
# a dark palette, drawn by the program under Xvfb (a real X server).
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
    # Offscreen: under Xvfb, D-Bus starts a session bus and a key store for the display, and
    # that key store never answered the window's start-up key check (no desktop to prompt on).
    ELVORA_SCREENSHOT_DIR="$(pwd)/docs" ELVORA_PALETTE="$palette" QT_QPA_PLATFORM=offscreen \
        OMP_THREAD_LIMIT=1 build/tests/test_main_window \
        --gtest_filter='MainWindowTest.WithoutAKeyTheRunIsRefusedAndTheKeyDialogOpens'
done
ls -l docs/*.png
