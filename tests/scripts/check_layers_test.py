"""The layer check on small trees: what it lets through and what it refuses."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"


def run_on(files):
    """Runs the check on a tree of {path under src/: text}; (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            file = pathlib.Path(root, "src", path)
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout.replace(root + "/", "")


class CheckLayers(unittest.TestCase):
    def test_includes_that_point_down_pass(self):
        cases = {
            "own layer": {"Common/Values/A.cpp": '#include "Common/Values/TPValue.h"\n'},
            "a lower layer": {"HDB/File/A.cpp": '#include "Common/Runtime/TPLog.h"\n#include "Platform/OsThread.h"\n'},
            "the log from below Runtime": {"Common/Bytes/A.cpp": '#include "Common/Runtime/TPLog.h"\n'},
            "system headers": {"Common/Bytes/A.h": "#include <cstdint>\n"},
            "a branch on its base and below": {
                "Driver/Tarnex/A.cpp": '#include "Driver/Tarnex/A.h"\n#include "Config/TPChannel.h"\n#include "Common/Values/TPValue.h"\n'
            },
            "the program's units use the chain and the branches": {
                "Morvane/M.cpp": '#include "Morvane/M.h"\n#include "HDB/Read/R.h"\n#include "Driver/Tarnex/T.h"\n#include "MemFile/MemFile.h"\n'
            },
            "a branch of its own folder alone": {"MemFile/A.cpp": '#include "MemFile/A.h"\n#include <zlib.h>\n'},
            "the forms use the program's units and Qt": {
                "Morvane/Forms/F.cpp": '#include "Morvane/Forms/F.h"\n#include "Morvane/M.h"\n#include "HDB/Read/R.h"\n'
                                       "#include <QApplication>\n#include <QtWidgets/QLabel>\n"
            },
            "Qt linked by the forms' own CMake file": {
                "Morvane/Forms/CMakeLists.txt": "find_package(Qt6 REQUIRED COMPONENTS Widgets)\n"
                                                "target_link_libraries(morvane_forms PUBLIC Qt6::Widgets)\n",
                "CMakeLists.txt": "add_subdirectory(Morvane/Forms)\n",
            },
            "standard headers that start with q": {"Morvane/M.cpp": "#include <queue>\n"},
            "Qt named in a comment of another CMake file": {"CMakeLists.txt": "# no Qt6::Widgets here\n"},
        }
        for why, files in cases.items():
            with self.subTest(why):
                self.assertEqual(run_on(files), (0, ""))

    def test_includes_that_point_up_are_named(self):
        cases = [
            ("Common/Bytes/CRC.cpp", 3, '#include "Common/Values/TPValue.h"', "Common/Bytes may not include Common/Values"),
            ("Common/Memory/Pool.cpp", 1, '#include "Common/Runtime/TPThread.h"', "Common/Memory may not include Common/Runtime"),
            ("HDB/Engine/Db.h", 2, '#include "HDB/Stores/Container.h"', "HDB/Engine may not include HDB/Stores"),
            ("Common/Streams/S.cpp", 1, '#include "Foo/Bar.h"', 'Common/Streams includes "Foo/Bar.h", which is in no layer'),
            ("Driver/Tarnex/T.cpp", 2, '#include "HDB/Engine/Db.h"', "Driver/Tarnex may not include HDB/Engine"),
            ("HDB/Read/R.cpp", 1, '#include "Driver/Tarnex/T.h"', "HDB/Read may not include Driver/Tarnex (\"Driver/Tarnex/T.h\"), a branch layer"),
            ("Config/C.cpp", 1, '#include "Driver/Tarnex/T.h"', "Config may not include Driver/Tarnex"),
            ("HDB/Write/W.cpp", 1, '#include "Morvane/M.h"', "HDB/Write may not include Morvane"),
            ("Driver/Tarnex/T.cpp", 1, '#include "Morvane/M.h"', "Driver/Tarnex may not include Morvane"),
            ("MemFile/A.cpp", 1, '#include "Platform/FileSystem.h"', "MemFile may not include Platform"),
            ("Platform/P.cpp", 1, '#include "MemFile/MemFile.h"', "Platform may not include MemFile"),
            ("Morvane/M.cpp", 2, '#include "Morvane/Forms/TForm1.h"', "Morvane may not include Morvane/Forms"),
            ("HDB/Read/R.cpp", 1, '#include "Morvane/Forms/TForm1.h"', "HDB/Read may not include Morvane/Forms"),
            ("Morvane/M.cpp", 3, "#include <QString>", "Morvane includes Qt (<QString>) outside Morvane/Forms"),
            ("Platform/GuiBridge.cpp", 1, "#  include <QtCore/QEventLoop>",
             "Platform includes Qt (<QtCore/QEventLoop>) outside Morvane/Forms"),
            ("CMakeLists.txt", 2, "target_link_libraries(morvane_app PUBLIC Qt6::Core)", "links Qt outside Morvane/Forms"),
            ("Morvane/CMakeLists.txt", 1, "find_package(Qt6 COMPONENTS Widgets)", "links Qt outside Morvane/Forms"),
            ("Morvane/Import/qt.cmake", 1, "list(APPEND libs Qt5::Gui)", "links Qt outside Morvane/Forms"),
        ]
        for path, line, include, message in cases:
            with self.subTest(path):
                text = "\n" * (line - 1) + include + "\n"
                code, output = run_on({path: text})
                self.assertEqual(code, 1)
                self.assertIn(f"src/{path}:{line}: {message}", output)

    def test_a_file_outside_the_layers_is_refused(self):
        code, output = run_on({"Common/Loose.h": "#pragma once\n"})
        self.assertEqual(code, 1)
        self.assertIn("src/Common/Loose.h: not in any layer", output)


if __name__ == "__main__":
    unittest.main()
