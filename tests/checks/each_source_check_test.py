#!/usr/bin/env python3
"""scripts/check_each_source on a small CMake tree, with a fault planted.

The tree has what the check must get right in the real one: a target whose
sources lean on each other inside a unity batch, a header generated at build
time, a target with a precompiled header and a target that others depend on
but that must not be built (its command fails). The check must pass the tree as
it is and name the source that compiles only beside another.

    each_source_check_test.py [TestCase ...]    (unittest's arguments)
"""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

CMAKE_LISTS = """
cmake_minimum_required(VERSION 3.25)
project(small CXX)
set(CMAKE_CXX_STANDARD 23)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/gen/generated.h
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/generated.h.in
          ${CMAKE_BINARY_DIR}/gen/generated.h
  DEPENDS ${CMAKE_SOURCE_DIR}/generated.h.in)
add_library(words STATIC first.cpp second.cpp ${CMAKE_BINARY_DIR}/gen/generated.h)
target_include_directories(words PRIVATE ${CMAKE_BINARY_DIR}/gen)
add_library(with_pch STATIC pch_user.cpp)
target_precompile_headers(with_pch PRIVATE <vector>)
# The check builds what the sources include and nothing else: not the
# targets a target waits for (as the end-to-end tests wait for the tool).
add_library(waits STATIC waits.cpp)
add_custom_target(never_built COMMAND ${CMAKE_COMMAND} -E false)
add_dependencies(waits never_built)
"""

FILES = {
    "generated.h.in": """
        #pragma once
        inline int Generated() { return 1; }
        """,
    "first.cpp": """
        #include <string>

        std::string First() { return "first"; }
        """,
    "second.cpp": """
        #include <string>

        #include "generated.h"

        std::string Second() { return std::to_string(Generated()); }
        """,
    "waits.cpp": """
        int Waits() { return 0; }
        """,
    # Its program's precompiled header is part of every build of it.
    "pch_user.cpp": """
        std::vector<int> Numbers() { return {1, 2}; }
        """,
}


def write(root, rel, text):
    with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))


class CheckEachSourceTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvo-each-source-")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy2(os.path.join(ROOT, "scripts", "check_each_source"),
                     os.path.join(self.root, "scripts"))
        write(self.root, "CMakeLists.txt", CMAKE_LISTS)
        for rel, text in FILES.items():
            write(self.root, rel, text)

    def check(self, *options):
        done = subprocess.run(
            [os.path.join(self.root, "scripts", "check_each_source"), *options,
             os.path.join(self.root, "build-each")],
            cwd=self.root, capture_output=True, text=True, timeout=300,
            env={**os.environ, "JOBS": "2", "ORVO_WERROR": "ON"})
        return done.returncode, done.stdout, done.stderr

    def test_the_small_tree_as_it_is_passes(self):
        status, out, err = self.check()
        self.assertEqual(status, 0, err)
        self.assertIn("4 sources compile on their own", out)

    def plant_the_fault(self):
        # After first.cpp in a unity batch this compiles; alone it does not.
        write(self.root, "second.cpp", """
            #include "generated.h"

            std::string Second() { return std::to_string(Generated()); }
            """)

    def test_names_a_source_that_leans_on_another_files_include(self):
        self.plant_the_fault()
        status, _, err = self.check()
        self.assertEqual(status, 1, err)
        self.assertIn("1 of 4 sources do not compile on their own", err)
        self.assertIn("--- second.cpp\n", err)
        self.assertNotIn("--- first.cpp", err)

    def test_a_unity_build_spares_the_sources_that_open_its_batches_only(self):
        self.plant_the_fault()
        unity = self.unity_build("build-unity")
        status, _, err = self.check("--unity-built", unity)
        self.assertEqual(status, 1, err)
        # first.cpp and pch_user.cpp open the batches built there; waits.cpp
        # opens one that was written but never built, and is checked here.
        self.assertIn("1 of 2 sources do not compile on their own", err)
        self.assertIn("--- second.cpp\n", err)
        # A first file changed since its batch was built is checked again.
        later = os.stat(os.path.join(self.root, "first.cpp")).st_mtime + 60
        os.utime(os.path.join(self.root, "first.cpp"), (later, later))
        status, _, err = self.check("--unity-built", unity)
        self.assertIn("1 of 3 sources do not compile on their own", err)

    def unity_build(self, folder, *options, targets=("words", "with_pch")):
        unity = os.path.join(self.root, folder)
        for step in (["cmake", "-S", self.root, "-B", unity, "-G", "Ninja",
                      "-DCMAKE_UNITY_BUILD=ON", *options],
                     ["cmake", "--build", unity, "--target", *targets]):
            done = subprocess.run(step, capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return unity

    def test_two_unity_builds_spare_the_openers_of_either(self):
        # In batches of one, second.cpp opens a batch too.
        first = self.unity_build("build-unity")
        second = self.unity_build("build-unity-ones", "-DCMAKE_UNITY_BUILD_BATCH_SIZE=1",
                                  targets=("words",))
        status, out, err = self.check("--unity-built", first, "--unity-built", second)
        self.assertEqual(status, 0, err)
        self.assertIn("1 sources compile on their own (3 more open a unity batch", out)
        status, _, err = self.check("--unity-built", first, "--unity-built",
                                    os.path.join(self.root, "nothing-built"))
        self.assertEqual(status, 2)
        self.assertIn("nothing-built holds no unity build", err)


if __name__ == "__main__":
    unittest.main()
