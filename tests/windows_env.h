// Windows builds of the tests (included before every test source there): the POSIX environment calls
// the tests use, over the C library's _putenv_s, which also sets the process's environment block.
#pragma once

#ifdef _WIN32
#include <process.h>  // getpid
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value);
}
// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
