#!/usr/bin/env python3
"""The layer checks, each run on a tree with a fault planted in it.

scripts/check_layers runs on a copy of this tree; scripts/check_compiled_includes
and scripts/check_symbols run on a small tree laid out like this one (a layer
table, module folders under src/) with a small build folder laid out like
CMake's: the objects compiled with the real compiler, Ninja's dependency log,
the static libraries and the layer_links/ records. Each check must pass the
tree as it is and name the fault once it is planted.

    layer_checks_test.py [TestCase ...]    (unittest's arguments)

The compiler is $CXX (default g++), the archiver $AR (default ar).
"""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TABLE = os.path.join("cmake", "layers.txt")
# What check_layers reads of the tree.
TREE_PARTS = ("scripts", "cmake", "src", "telemetryclient", "developerlogin", "tests", "bench")
CXX = os.environ.get("CXX") or "g++"
AR = os.environ.get("AR") or "ar"


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))


def run_check(root, name, *args):
    """(exit status, standard error) of the check `name` of the tree at root."""
    done = subprocess.run([os.path.join(root, "scripts", name), *args], cwd=root,
                          capture_output=True, text=True, timeout=300)
    return done.returncode, done.stderr


def copy_of_this_tree(dest):
    for part in TREE_PARTS:
        shutil.copytree(os.path.join(ROOT, part), os.path.join(dest, part), symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))


def small_tree(dest, check, table, files):
    """A tree with this tree's `check` (and scripts/check_layers, which it
    loads), the layer table `table` and `files` ({path: text})."""
    os.makedirs(os.path.join(dest, "scripts"))
    for name in sorted({"check_layers", check}):
        shutil.copy2(os.path.join(ROOT, "scripts", name), os.path.join(dest, "scripts", name))
    write(dest, TABLE, table)
    for rel, text in files.items():
        write(dest, rel, text)


def first_header(root, folder):
    """The include name of the first header of a folder of the copy, as the
    tool's code names it (relative to src/)."""
    name = sorted(n for n in os.listdir(os.path.join(root, folder)) if n.endswith(".h"))[0]
    return os.path.relpath(os.path.join(folder, name), "src")


class CheckLayersTest(unittest.TestCase):
    """scripts/check_layers on a copy of this tree."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvo-layers-")
        self.addCleanup(shutil.rmtree, self.root)
        copy_of_this_tree(self.root)

    def test_the_tree_as_it_is_passes(self):
        status, err = run_check(self.root, "check_layers")
        self.assertEqual((status, err), (0, ""))

    def test_names_an_include_against_the_table(self):
        config_header = first_header(self.root, "src/config")
        versioning_header = first_header(self.root, "src/versioning")
        cases = [
            # A low module reaching up into the configuration.
            ("src/fileops/planted_upward.cpp", f'#include "{config_header}"\n',
             f'src/fileops/planted_upward.cpp: includes "{config_header}" upward'),
            # The same through the include path's angle brackets.
            ("src/fileops/planted_angle.h", f"#include <{config_header}>\n",
             f'src/fileops/planted_angle.h: includes "{config_header}" upward'),
            # Two folders of one layer.
            ("src/models/planted_sideways.cpp", f'#include "{versioning_header}"\n',
             f'src/models/planted_sideways.cpp: includes "{versioning_header}" sideways '
             "(src/models -> src/versioning"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel):
                write(self.root, rel, text)
                status, err = run_check(self.root, "check_layers")
                os.remove(os.path.join(self.root, rel))
                self.assertEqual(status, 1, err)
                self.assertIn(expected, err)

    def test_names_a_folder_missing_from_the_table(self):
        config_header = first_header(self.root, "src/config")
        cases = [
            # A subfolder of a command folder, with an include its parent's
            # layer would allow: the subfolder has no layer of its own.
            ("src/cli/sdk/parts", {"src/cli/sdk/parts/part.h": f'#include "{config_header}"\n'},
             []),
            # A subfolder of a low module, with a source and a header that
            # another file of the module includes.
            ("src/fileops/planted", {
                "src/fileops/planted/helper.cpp": "int Helper() { return 1; }\n",
                "src/fileops/planted/helper.h": "int Helper();\n",
                "src/fileops/planted_user.cpp": '#include "fileops/planted/helper.h"\n',
            }, ['src/fileops/planted_user.cpp: includes "fileops/planted/helper.h", whose '
                "folder src/fileops/planted is missing"]),
            # A folder of the tests', and one that holds only a .proto.
            ("tests/e2e/helpers", {"tests/e2e/helpers/wait.h": "#pragma once\n"}, []),
            ("telemetryclient/common/planted", {
                "telemetryclient/common/planted/extra.proto": 'syntax = "proto3";\n'}, []),
        ]
        for folder, files, more in cases:
            with self.subTest(folder):
                for rel, text in files.items():
                    write(self.root, rel, text)
                status, err = run_check(self.root, "check_layers")
                for rel in files:
                    os.remove(os.path.join(self.root, rel))
                os.rmdir(os.path.join(self.root, folder))
                self.assertEqual(status, 1, err)
                self.assertIn(f"{folder}: a folder of sources", err)
                self.assertIn(f"that {TABLE} does not list", err)
                for text in more:
                    self.assertIn(text, err)

    def test_names_an_include_against_the_floors_of_a_folder(self):
        def append(rel, text):
            with open(os.path.join(self.root, rel), "a", encoding="utf-8") as f:
                f.write(text)

        table = os.path.join(self.root, TABLE)
        with open(table, encoding="utf-8") as f:
            table_text = f.read()
        mechanism = "src/fileops mechanism:"
        self.assertIn(mechanism, table_text)
        cases = [
            # The mechanism reaching up into the policy above it.
            ("up a floor", {"src/fileops/dir.cpp": '#include "fileops/rows.h"\n'}, None,
             ['src/fileops/dir.cpp: includes "fileops/rows.h" up a floor '
              "(mechanism -> policy)"]),
            # Two units of one floor that include each other.
            ("a loop", {"src/fileops/file.h": '#include "fileops/lock.h"\n'}, None,
             ["src/fileops: its units include each other in a loop, ",
              "src/fileops/file.h -> src/fileops/lock.h"]),
            # A new file that no floor places.
            ("on no floor", {"src/fileops/planted.cpp": "int Planted() { return 1; }\n"}, None,
             ["src/fileops/planted.cpp: a file of src/fileops on no floor of it"]),
            # A unit laid on both floors, and one that is no file.
            ("two floors and no file", {},
             table_text.replace(mechanism, mechanism + " rows ghost"),
             [f"{TABLE}: the unit rows of src/fileops is on two floors",
              f"{TABLE}: the unit ghost of src/fileops is no file of it"]),
        ]
        for what, appended, new_table, expected in cases:
            with self.subTest(what):
                kept = {}
                for rel, text in appended.items():
                    path = os.path.join(self.root, rel)
                    if os.path.exists(path):
                        with open(path, encoding="utf-8") as f:
                            kept[rel] = f.read()
                    append(rel, text)
                if new_table:
                    with open(table, "w", encoding="utf-8") as f:
                        f.write(new_table)
                status, err = run_check(self.root, "check_layers")
                for rel in appended:
                    if rel in kept:
                        with open(os.path.join(self.root, rel), "w", encoding="utf-8") as f:
                            f.write(kept[rel])
                    else:
                        os.remove(os.path.join(self.root, rel))
                with open(table, "w", encoding="utf-8") as f:
                    f.write(table_text)
                self.assertEqual(status, 1, err)
                for text in expected:
                    self.assertIn(text, err)


# The small tree's table: a base, two folders of one layer, a module above
# them and the entry point.
SMALL_TABLE = """
[tool]
base: src/base
low: src/low src/side
high: src/high
entry: src/main.cpp
"""

SMALL_FILES = {
    "src/base/base.h": """
        #pragma once
        namespace base {
        int Base(int x);
        template <class T>
        T Twice(T x) { return x + x; }
        }  // namespace base
        """,
    "src/base/base.cpp": """
        #include "base/base.h"
        namespace base {
        int Base(int x) { return x + 1; }
        }  // namespace base
        """,
    "src/low/low.h": """
        #pragma once
        namespace low {
        int Low(const char* text);
        }  // namespace low
        """,
    "src/low/low.cpp": """
        #include "low/low.h"

        #include <cstring>
        #include <string>

        #include "base/base.h"
        namespace low {
        int Low(const char* text) {
          std::string copy(text);
          return base::Base(static_cast<int>(std::strlen(text) + copy.size()));
        }
        }  // namespace low
        """,
    "src/side/side.h": """
        #pragma once
        namespace side {
        int Side();
        }  // namespace side
        """,
    "src/side/side.cpp": """
        #include "side/side.h"
        namespace side {
        int Side() { return 2; }
        }  // namespace side
        """,
    "src/high/high.h": """
        #pragma once
        namespace high {
        int High(int x);
        }  // namespace high
        """,
    "src/high/high.cpp": """
        #include "high/high.h"

        #include "base/base.h"
        #include "low/low.h"
        namespace high {
        int High(int x) { return low::Low("high") + base::Twice(x); }
        }  // namespace high
        """,
    # What the plants below replace: a function of low that the entry point
    # calls, so that the planted call is linked into the program.
    "src/low/planted.cpp": """
        int Planted() { return 0; }
        """,
    "src/main.cpp": """
        #include "high/high.h"
        #include "side/side.h"
        int Planted();
        int MainHook() { return 3; }
        int main() { return high::High(1) + side::Side() + Planted() - 9; }
        """,
}

MODULES = ("src/base", "src/low", "src/side", "src/high")


def target_of(folder):
    return "orvo_" + os.path.relpath(folder, "src").replace("/", "_")


class SmallBuild:
    """The small tree and its build folder, laid out as CMake lays out
    this tree's: <build>/<folder>/CMakeFiles/<target>.dir/<file>.o,
    <build>/<folder>/lib<target>.a, <build>/layer_links/<target>.txt, and the
    entry point compiled as one unity source under
    <build>/CMakeFiles/orvo.dir/Unity/."""

    def __init__(self, test, check, files, links=None):
        self.root = tempfile.mkdtemp(prefix="orvo-layers-")
        test.addCleanup(shutil.rmtree, self.root)
        small_tree(self.root, check, SMALL_TABLE, files)
        self.build = os.path.join(self.root, "build")
        self.links = links or {"src/low": ["orvo_base"], "src/side": ["orvo_base"],
                               "src/high": ["orvo_low", "orvo_base"]}
        self.flags = {}  # source of the tree -> extra compiler flags

    def objects(self):
        """[(object, source, extra flags)] of the build, the unity source of
        the entry point written."""
        out = []
        for folder in MODULES:
            for name in sorted(os.listdir(os.path.join(self.root, folder))):
                if name.endswith(".cpp"):
                    rel = f"{folder}/{name}"
                    obj = os.path.join(folder, "CMakeFiles", f"{target_of(folder)}.dir",
                                       name + ".o")
                    out.append((obj, os.path.join(self.root, rel), self.flags.get(rel, "")))
        unity = os.path.join("CMakeFiles", "orvo.dir", "Unity", "unity_0_cxx.cxx")
        main = os.path.join(self.root, "src", "main.cpp")
        write(self.build, unity, f'/* generated */\n\n#include "{main}"\n')
        out.append((unity + ".o", os.path.join(self.build, unity),
                    self.flags.get("src/main.cpp", "")))
        return out

    def write_records(self):
        for folder in MODULES:
            lines = [folder] + self.links.get(folder, [])
            write(self.build, f"layer_links/{target_of(folder)}.txt", "\n".join(lines) + "\n")

    def compile_with_ninja(self):
        """Builds the objects through Ninja, which keeps the dependency log
        that scripts/check_compiled_includes reads."""
        lines = [f"cxx = {CXX}",
                 "rule cxx",
                 f"  command = $cxx -std=c++17 -I{self.root}/src $flags -MD -MF $out.d "
                 "-c $in -o $out",
                 "  depfile = $out.d",
                 "  deps = gcc"]
        for obj, source, flags in self.objects():
            lines += [f"build {obj}: cxx {source}", f"  flags = {flags}"]
        write(self.build, "build.ninja", "\n".join(lines) + "\n")
        subprocess.run(["ninja", "-C", self.build], check=True, capture_output=True, text=True)
        self.write_records()

    def compile_and_archive(self):
        """Builds the objects directly, each module's static library, and
        the program from them: the faults planted here are ones the linker
        lets through."""
        objects = self.objects()
        for obj, source, flags in objects:
            path = os.path.join(self.build, obj)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            subprocess.run([CXX, "-std=c++17", f"-I{self.root}/src", *flags.split(), "-c",
                            source, "-o", path], check=True, capture_output=True, text=True)
        archives = []
        for folder in MODULES:
            archive = os.path.join(self.build, folder, f"lib{target_of(folder)}.a")
            members = [os.path.join(self.build, obj) for obj, _, _ in objects
                       if obj.startswith(folder + "/")]
            subprocess.run([AR, "rcs", archive, *members], check=True, capture_output=True,
                           text=True)
            archives.append(archive)
        self.write_records()
        entry = os.path.join(self.build, objects[-1][0])
        subprocess.run([CXX, entry, "-Wl,--start-group", *archives, "-Wl,--end-group", "-o",
                        os.path.join(self.build, "orvo")], check=True, capture_output=True,
                       text=True)


class CheckCompiledIncludesTest(unittest.TestCase):
    """scripts/check_compiled_includes on the small tree's Ninja build."""

    def test_the_small_tree_as_it_is_passes(self):
        build = SmallBuild(self, "check_compiled_includes", SMALL_FILES)
        build.compile_with_ninja()
        self.assertEqual(run_check(build.root, "check_compiled_includes", build.build), (0, ""))

    def test_names_what_the_compiler_read_against_the_table(self):
        upward_read = "src/low/low.cpp: the compiler read src/high/high.h upward (low -> high)"
        unnamed = ("src/low/low.cpp: the compiler read src/high/high.h, which no include line "
                   "names")
        cases = [
            # A header named by a macro: the line shows no file.
            ("macro", {"src/low/low.cpp": SMALL_FILES["src/low/low.cpp"] +
                       '#define PLANTED "high/high.h"\n#include PLANTED\n'}, {},
             [unnamed, upward_read]),
            # A header the compiler is told to read first (-include).
            ("forced", SMALL_FILES, {"src/low/low.cpp": f"-include {{root}}/src/high/high.h"},
             [unnamed, upward_read]),
            # A plain include line: the object reads upward.
            ("line", {"src/low/low.cpp": SMALL_FILES["src/low/low.cpp"] +
                      '#include "high/high.h"\n'}, {}, [upward_read]),
            # A header of a subfolder the table does not list: it has no
            # layer, its parent's does not stand in for it.
            ("unlisted folder", {"src/low/extra/extra.h": "#pragma once\n",
                                 "src/low/low.cpp": SMALL_FILES["src/low/low.cpp"] +
                                 '#include "low/extra/extra.h"\n'}, {},
             [f"src/low/low.cpp: the compiler read src/low/extra/extra.h, whose folder is "
              f"missing from {TABLE}"]),
        ]
        for name, changes, flags, expected in cases:
            with self.subTest(name):
                build = SmallBuild(self, "check_compiled_includes", SMALL_FILES | changes)
                build.flags = {k: v.format(root=build.root) for k, v in flags.items()}
                build.compile_with_ninja()
                status, err = run_check(build.root, "check_compiled_includes", build.build)
                self.assertEqual(status, 1, err)
                for text in expected:
                    self.assertIn(text, err)

    def test_names_a_link_against_the_table(self):
        build = SmallBuild(self, "check_compiled_includes", SMALL_FILES, links={
            "src/low": ["orvo_base", "orvo_high"], "src/side": ["orvo_low"]})
        build.compile_with_ninja()
        status, err = run_check(build.root, "check_compiled_includes", build.build)
        self.assertEqual(status, 1, err)
        self.assertIn("orvo_low (src/low) links orvo_high (src/high) upward (low -> high)", err)
        self.assertIn("orvo_side (src/side) links orvo_low (src/low) sideways (both low)", err)


# Calls made through declarations written by hand: no header names the
# callee, so neither include check sees them.
UPWARD_CALL = """
    namespace high {
    int High(int x);
    }  // namespace high
    int Planted() { return high::High(1); }
    """
SIDEWAYS_CALL = """
    namespace side {
    int Side();
    }  // namespace side
    int Planted() { return side::Side(); }
    """
ENTRY_CALL = """
    int MainHook();
    int Planted() { return MainHook(); }
    """
# A template instance the caller does not compile itself: a weak symbol of
# the modules that do.
WEAK_USE = """
    namespace base {
    template <class T>
    T Twice(T x);
    }  // namespace base
    int Planted() { return base::Twice(2); }
    """
WEAK_IN_LOW = """
    #include "base/base.h"
    template int base::Twice<int>(int);
    """
WEAK_IN_BASE = """
    namespace base {
    template <class T>
    T Twice(T x) { return x + x; }
    template int Twice<int>(int);
    }  // namespace base
    """


class CheckSymbolsTest(unittest.TestCase):
    """scripts/check_symbols on the small tree's static libraries."""

    def check(self, files):
        build = SmallBuild(self, "check_symbols", files)
        build.compile_and_archive()
        return run_check(build.root, "check_symbols", build.build)

    def test_the_small_tree_as_it_is_passes(self):
        # Calls down (high -> low -> base), the C and C++ runtimes, a
        # template instance high compiles from a header of base.
        self.assertEqual(self.check(SMALL_FILES), (0, ""))

    def test_passes_a_weak_symbol_that_a_module_below_or_the_module_defines(self):
        cases = [
            ("the module itself", {"src/low/planted.cpp": WEAK_USE,
                                   "src/low/planted_instance.cpp": WEAK_IN_LOW}),
            ("a module below, and one above", {"src/low/planted.cpp": WEAK_USE,
                                               "src/base/planted_instance.cpp": WEAK_IN_BASE}),
        ]
        for name, changes in cases:
            with self.subTest(name):
                self.assertEqual(self.check(SMALL_FILES | changes), (0, ""))

    def test_names_a_call_up_or_across_through_a_written_declaration(self):
        cases = [
            ("upward", {"src/low/planted.cpp": UPWARD_CALL},
             "orvo_low (src/low) uses high::High(int), defined only in orvo_high (src/high) "
             "upward (low -> high)"),
            ("sideways", {"src/low/planted.cpp": SIDEWAYS_CALL},
             "orvo_low (src/low) uses side::Side(), defined only in orvo_side (src/side) "
             "sideways (both low)"),
            ("to the entry point", {"src/low/planted.cpp": ENTRY_CALL},
             "orvo_low (src/low) uses MainHook(), defined only in src/main.cpp "
             "upward (low -> entry)"),
            # The instance high compiles is the only definition of it.
            ("a weak symbol only a module above defines",
             {"src/low/planted.cpp": WEAK_USE},
             "orvo_low (src/low) uses int base::Twice<int>(int), defined only in orvo_high "
             "(src/high) upward (low -> high)"),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                status, err = self.check(SMALL_FILES | changes)
                self.assertEqual(status, 1, err)
                self.assertIn(expected, err)


if __name__ == "__main__":
    unittest.main()
