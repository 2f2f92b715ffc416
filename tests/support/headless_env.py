"""The environment of a program run without a display: the caller's, less every variable that
would send the program into its window branch."""
import os

DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")


def headless_environment():
    return {k: v for k, v in os.environ.items() if k not in DISPLAY_VARIABLES}
