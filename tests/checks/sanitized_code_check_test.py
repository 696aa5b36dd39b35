#!/usr/bin/env python3
"""scripts/check_sanitized_code on a small sanitizer build with its fault planted.

The small build is laid out as the real one: a module of the tool compiled
with the sanitizers into its static library under the build folder, test
code in a static library, and the program <build>/tests/orvo_unit_tests that
links the test code whole and ahead of the module, as tests/CMakeLists.txt
does. The tool's header has an inline function that the module and the test
code both use, one template that only the test code uses, and one function
with nothing to check; the test code has a helper of the tests' own. The
check must pass the build whose test code is compiled with the sanitizers
as well, and name each unchecked copy once the test code is plain (its inline
functions hidden or not), or once the module is.

    sanitized_code_check_test.py [TestCase ...]    (unittest's arguments)

The compiler is $CXX (default g++), the archiver $AR (default ar).
"""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CXX = os.environ.get("CXX") or "g++"
AR = os.environ.get("AR") or "ar"
SANITIZE = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer",
            "-fno-sanitize-recover=undefined", "-O0", "-g1"]

HEADER = """
    #pragma once
    #include <string>
    namespace orvo::models {
    struct Thing {
      std::string name;
      int size = 0;
      int Size() const { return size; }
    };
    template <class T> T Twice(const T* v) { return *v + *v; }
    inline int Answer() { return 42; }
    int Made();
    }  // namespace orvo::models
"""
MODULE = """
    #include "thing.h"
    namespace orvo::models {
    int Made() { Thing t; t.size = 2; return t.Size() + Answer(); }
    }  // namespace orvo::models
"""
TEST_CODE = """
    #include "thing.h"
    namespace orvo::testing {
    inline int Helper(const int* p) { return *p + 1; }
    }  // namespace orvo::testing
    int main() {
      orvo::models::Thing t;
      long v = 3;
      int one = 1;
      return orvo::models::Made() + t.Size() + orvo::models::Twice(&v) + orvo::models::Answer() +
             orvo::testing::Helper(&one) == 0;
    }
"""


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text).lstrip("\n"))


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True, text=True)


class CheckSanitizedCodeTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvo-sanitized-")
        self.addCleanup(shutil.rmtree, self.root)
        write(self.root, "src/models/thing.h", HEADER)
        write(self.root, "src/models/thing.cpp", MODULE)
        write(self.root, "tests/unit.cpp", TEST_CODE)
        self.build = os.path.join(self.root, "build-asan")

    def link(self, test_code_flags, module_flags=SANITIZE):
        """The program: the module compiled with `module_flags`, the test code
        with `test_code_flags`, each into its library. A plain library of test
        code lies outside the sanitizer build, as the release build's would."""
        shutil.rmtree(self.build, ignore_errors=True)
        shutil.rmtree(os.path.join(self.root, "build"), ignore_errors=True)
        include = "-I" + os.path.join(self.root, "src/models")
        libraries = []
        for source, flags, name in (("tests/unit.cpp", test_code_flags, "tests/libunit.a"),
                                    ("src/models/thing.cpp", module_flags,
                                     "src/models/libmodels.a")):
            folder = "build-asan" if flags == SANITIZE else "build"
            lib = os.path.join(self.root, folder, name)
            os.makedirs(os.path.dirname(lib), exist_ok=True)
            run(CXX, "-std=c++20", include, *flags, "-c", os.path.join(self.root, source), "-o",
                lib + ".o", cwd=self.root)
            run(AR, "qc", lib, lib + ".o", cwd=self.root)
            libraries.append(lib)
        os.makedirs(os.path.join(self.build, "tests"), exist_ok=True)
        run(CXX, "-fsanitize=address,undefined", "-o", "tests/orvo_unit_tests",
            "-Wl,--whole-archive", libraries[0], "-Wl,--no-whole-archive", libraries[1],
            cwd=self.build)

    def check(self):
        done = subprocess.run([os.path.join(ROOT, "scripts", "check_sanitized_code"), self.build],
                              capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout, done.stderr

    def test_test_code_compiled_with_the_sanitizers_passes(self):
        self.link(SANITIZE)
        status, out, err = self.check()
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"\d+ checked, 1 with nothing to check in any checked copy")

    def test_names_each_unchecked_copy_of_plain_test_code(self):
        module = os.path.join(self.build, "src/models/libmodels.a")
        # Plain test code, and the same with hidden inline functions: the
        # linker still keeps the first copy, made local.
        for flags in (["-O0"], ["-O0", "-fvisibility-inlines-hidden"]):
            with self.subTest(flags):
                self.link(flags)
                status, _, err = self.check()
                self.assertEqual(status, 1, err)
                self.assertIn("orvo::models::Thing::Size() const: the program's copy is "
                              f"unchecked; the copy in {module}(libmodels.a.o) is checked", err)
                self.assertIn("long orvo::models::Twice<long>(long const*): no object compiled "
                              "with the sanitizers holds a copy", err)
                # One line a function, aliases (a constructor's two names)
                # included.
                self.assertEqual(err.count("orvo::models::Thing::Thing()"), 1, err)
                # Nothing to check in either copy; the tests' own helper is
                # theirs.
                self.assertNotIn("Answer", err)
                self.assertNotIn("Helper", err)

    def test_names_the_functions_of_a_plain_module(self):
        self.link(SANITIZE, module_flags=["-O0"])
        status, _, err = self.check()
        self.assertEqual(status, 1, err)
        self.assertIn("orvo::models::Made(): no object compiled with the sanitizers holds a copy",
                      err)


if __name__ == "__main__":
    unittest.main()
