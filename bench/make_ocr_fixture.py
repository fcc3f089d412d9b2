#!/usr/bin/python3
"""Writes bench/ocr_fixture/ui_windows.json: the layout of UI-like 1280x720 windows (title bar,
menu, toolbar buttons, a light list, a dark side panel, dialog buttons, status line) whose text
the OCR benchmark renders and reads. Deterministic: a fixed seed gives the same file every time.

usage: make_ocr_fixture.py [OUT]
"""
import json
import os
import random
import sys

WORDS = ("Save Open Close Cancel Apply Delete Rename Export Import Settings Preferences Search "
         "Replace Options Download Upload Refresh Project Document Folder Recent Files Window "
         "Help Edit View Insert Format Tools Account Profile Network Display Sound Storage "
         "Backup Restore Update Install Remove Enable Disable Status Ready Connected Running "
         "Stopped Paused Details Summary Report Invoice Customer Order Total Amount Balance "
         "Monday Tuesday January March Version Language Keyboard Mouse Printer Camera Library "
         "Music Photos Videos Archive Calendar Contacts Messages Inbox Drafts Sent Trash Filter "
         "Sort Name Size Date Modified Type Owner Shared Public Private Next Previous Finish "
         "Continue Back Start Stop Retry Ignore Submit Login Logout Register Password Username "
         "Email Address Phone Country City Street Notes Tasks Events Alerts 12 24 128 2048 "
         "2024 15 300 42 7 99").split()

SEED = 20240611
WINDOWS = 8
W, H = 1280, 720


def phrase(rng, lo, hi):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(lo, hi)))


def window(rng):
    items = []
    light = rng.choice([0xF3F3F3, 0xFFFFFF, 0xECEFF4])
    dark = rng.choice([0x1E1E1E, 0x24272C, 0x2B2D42, 0x263238])
    accent = rng.choice([0x3D7BE0, 0x2E7D32, 0xC62828, 0x6A1B9A])
    items.append({"kind": "fill", "x": 0, "y": 0, "w": W, "h": H, "color": light})
    # Title bar (dark) and menu row.
    items.append({"kind": "fill", "x": 0, "y": 0, "w": W, "h": 34, "color": dark})
    items.append({"kind": "text", "x": 14, "y": 8, "text": phrase(rng, 2, 4), "size": 15,
                  "color": 0xE8E8E8, "bold": False})
    x = 12
    for _ in range(rng.randint(5, 7)):
        t = rng.choice(WORDS)
        items.append({"kind": "text", "x": x, "y": 44, "text": t, "size": 13, "color": 0x202020,
                      "bold": False})
        x += 22 + 9 * len(t)
    # Toolbar buttons.
    x = 12
    for _ in range(rng.randint(4, 6)):
        t = rng.choice(WORDS)
        w = 30 + 10 * len(t)
        items.append({"kind": "fill", "x": x, "y": 70, "w": w, "h": 30, "color": accent})
        items.append({"kind": "text", "x": x + 14, "y": 77, "text": t, "size": 13,
                      "color": 0xFFFFFF, "bold": True})
        x += w + 10
    # Dark side panel with entries.
    items.append({"kind": "fill", "x": 0, "y": 112, "w": 260, "h": 560, "color": dark})
    for i in range(rng.randint(8, 12)):
        items.append({"kind": "text", "x": 18, "y": 126 + 40 * i, "text": phrase(rng, 1, 2),
                      "size": rng.choice([12, 13, 14]), "color": rng.choice([0xD8D8D8, 0xB0BEC5]),
                      "bold": False})
    # Light list of rows with several columns.
    for i in range(rng.randint(9, 12)):
        y = 126 + 38 * i
        size = rng.choice([11, 12, 13, 14, 16])
        items.append({"kind": "text", "x": 290, "y": y, "text": phrase(rng, 2, 5), "size": size,
                      "color": rng.choice([0x202020, 0x333333, 0x555555]), "bold": False})
        items.append({"kind": "text", "x": 820, "y": y, "text": rng.choice(WORDS), "size": size,
                      "color": 0x444444, "bold": False})
        items.append({"kind": "text", "x": 1040, "y": y, "text": rng.choice(WORDS), "size": size,
                      "color": 0x444444, "bold": False})
    # Heading and dialog buttons.
    items.append({"kind": "text", "x": 290, "y": 580, "text": phrase(rng, 2, 3), "size": 24,
                  "color": 0x111111, "bold": True})
    x = 860
    for _ in range(3):
        t = rng.choice(WORDS)
        w = 40 + 10 * len(t)
        items.append({"kind": "fill", "x": x, "y": 630, "w": w, "h": 34, "color": rng.choice([accent, 0xDDDDDD])})
        items.append({"kind": "text", "x": x + 18, "y": 638, "text": t, "size": 14,
                      "color": 0xFFFFFF if items[-1]["color"] == accent else 0x111111, "bold": False})
        x += w + 14
    # Status line.
    items.append({"kind": "fill", "x": 0, "y": 690, "w": W, "h": 30, "color": 0xDADCE0})
    items.append({"kind": "text", "x": 12, "y": 697, "text": phrase(rng, 3, 6), "size": 12,
                  "color": 0x303030, "bold": False})
    return {"width": W, "height": H, "items": items}


def main(argv):
    out = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "ocr_fixture", "ui_windows.json")
    rng = random.Random(SEED)
    doc = {"comment": "made by bench/make_ocr_fixture.py; do not edit by hand",
           "windows": [window(rng) for _ in range(WINDOWS)]}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv)
