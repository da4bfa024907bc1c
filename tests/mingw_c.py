"""Small C programs and DLLs for Windows that the Wine tests build for themselves with mingw-w64."""
import os
import shutil
import subprocess
import unittest


def build(source_text, output, *flags):
    """Compiles the C source source_text into output (an .exe, or a DLL with -shared); the tests are
    skipped without the compiler."""
    gcc = next((n for n in ("x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-gcc") if shutil.which(n)), None)
    if not gcc:
        raise unittest.SkipTest("no mingw-w64 compiler")
    source = os.path.splitext(output)[0] + ".c"
    with open(source, "w") as f:
        f.write(source_text)
    subprocess.run([gcc, *flags, "-O2", "-Wall", "-Wextra", "-Werror", "-o", output, source], check=True)
