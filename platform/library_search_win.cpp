/*
 * Limits by-name DLL loads to the system folder through SetDefaultDllDirectories when kernel32
 * exports it; otherwise an empty SetDllDirectoryW only drops the current folder from the search.
 */
#include <windows.h>

#include "platform/library_search.h"

namespace kestrane {

bool restrictLibrarySearch() {
    using SetDefaultDirectories = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto setDefault = kernel ? reinterpret_cast<SetDefaultDirectories>(reinterpret_cast<void (*)()>(
                                         GetProcAddress(kernel, "SetDefaultDllDirectories")))
                                   : nullptr;
    if (setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return true;
    SetDllDirectoryW(L"");
    return false;
}

}  // namespace kestrane
