#!/usr/bin/env python3
"""The desktop program read as a screen reader reads it: through AT-SPI, on a real X server
(Xvfb) inside a D-Bus session of its own, with Qt's accessibility bridge always on.

elvora-desktop is started with a saved review (which opens the review window over the main
window); then every button, check box, entry and text box of both windows must have a name,
the status line must say its text, the description's text box must read its text, and the
Analyze Video button, pressed through the AT-SPI action interface, must start a run.

Usage (ctest runs it): xvfb-run -a dbus-run-session -- test_atspi.py ELVORA_DESKTOP
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

NAMED_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON: "button",
    pyatspi.ROLE_CHECK_BOX: "check box",
    pyatspi.ROLE_COMBO_BOX: "combo box",
    pyatspi.ROLE_TEXT: "text box",
    pyatspi.ROLE_ENTRY: "entry",
}


def fail(message):
    print("FAILED: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, seconds, probe):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = probe()
        except Exception:  # the tree changes while it is read
            found = None
        if found:
            return found
        time.sleep(0.25)
    fail("timed out after %d s waiting for %s" % (seconds, what))


def walk(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            return app
    return None


def frames(app):
    return [app.getChildAtIndex(i) for i in range(app.childCount)
            if app.getChildAtIndex(i) is not None]


def frame_where(app, wanted):
    for frame in frames(app):
        if wanted(frame.name):
            return frame
    return None


def unnamed_controls(frame):
    unnamed = []
    for node in walk(frame):
        role = node.getRole()
        if role in NAMED_ROLES and not node.name.strip():
            state = node.getState()
            if state.contains(pyatspi.STATE_SHOWING):
                unnamed.append("%s (%s)" % (NAMED_ROLES[role], node.getRoleName()))
    return unnamed


def named(frame, role, name):
    for node in walk(frame):
        if node.getRole() == role and node.name == name:
            return node
    return None


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    desktop_program = sys.argv[1]
    home = tempfile.mkdtemp(prefix="elvora-atspi-")
    program = None
    try:
        data = os.path.join(home, "data")
        os.makedirs(os.path.join(data, "Elvora"), mode=0o700)
        # The on-device describer: no key store is asked and nothing is sent.
        with open(os.path.join(data, "Elvora", "prefs.json"), "w") as prefs:
            json.dump({"settings": {"DESCRIBER": "local"}}, prefs)
        video = os.path.join(home, "talk.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=navy:s=640x360:d=12",
                        "-f", "lavfi", "-i", "sine=frequency=440:duration=12", "-shortest",
                        "-pix_fmt", "yuv420p", video], check=True)
        review = os.path.join(home, "talk_elvora_review.json")
        with open(review, "w") as document:
            json.dump({"input_file": video, "input_duration_ms": 12000, "mode": "standard",
                       "descriptions": [{"id": 1, "status": "approved", "timestamp_ms": 2000,
                                         "gap_start_ms": 2000, "gap_end_ms": 4500,
                                         "gap_duration_ms": 2500,
                                         "standard_description": "Vote board."}]}, document)
        environment = dict(os.environ, HOME=home, XDG_DATA_HOME=data,
                           XDG_CONFIG_HOME=os.path.join(home, "config"),
                           QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                           QT_ACCESSIBILITY="1", OMP_THREAD_LIMIT="1")
        # Under load the new X server may not take connections yet when the program starts
        # ("could not connect to display"): a program that ended at once is started again.
        app = None
        for attempt in range(5):
            program = subprocess.Popen([desktop_program, review], env=environment)
            app = wait_for("Elvora on the accessibility bus", 60,
                           lambda: application("Elvora") or program.poll() is not None)
            if app is not True:
                break
            program.wait()
            time.sleep(1)
        if app is True:
            fail("elvora-desktop ended at once, five times")
        main_window = wait_for("the main window", 30, lambda: frame_where(
            app, lambda name: name.startswith("Elvora ") and "Review" not in name))
        review_window = wait_for("the review window", 30, lambda: frame_where(
            app, lambda name: name.endswith("Review Descriptions")))

        for title, frame, least in (("main window", main_window, 10),
                                    ("review window", review_window, 5)):
            # A tree that shows nothing would pass the name check: count what it shows.
            buttons = wait_for("the buttons of the %s" % title, 10, lambda f=frame: [
                node for node in walk(f) if node.getRole() == pyatspi.ROLE_PUSH_BUTTON])
            if len(buttons) < least:
                fail("the %s shows %d buttons" % (title, len(buttons)))
            missing = wait_for("a name on every control of the %s" % title, 10,
                               lambda f=frame: unnamed_controls(f) or ["none"])
            if missing != ["none"]:
                fail("controls without a name in the %s: %s" % (title, ", ".join(missing)))

        box = wait_for("the description's text box", 10,
                       lambda: named(review_window, pyatspi.ROLE_TEXT,
                                     "Standard text of description 1 at 0:02"))
        if text_of(box) != "Vote board.":
            fail("the description's text box reads %r" % text_of(box))
        status = wait_for("the status line", 10, lambda: next(
            (node for node in walk(main_window) if node.name.startswith("Status: ")), None))
        print("status line:", status.name)

        # Pressed through the action interface, as a screen reader's "activate" does.
        analyze = named(main_window, pyatspi.ROLE_PUSH_BUTTON, "Analyze Video")
        if analyze is None:
            fail("no button named Analyze Video")
        actions = analyze.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        press = names.index("Press") if "Press" in names else 0
        actions.doAction(press)
        log = wait_for("the log", 10, lambda: named(main_window, pyatspi.ROLE_TEXT, "Log"))
        wait_for("the analysis to start", 60,
                 lambda: "Probing video file..." in text_of(log))
        print("OK: both windows named, the text read, Analyze Video pressed through AT-SPI")
    finally:
        if program is not None:
            program.kill()
            program.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
