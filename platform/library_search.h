// Where a Windows program looks for the DLLs it loads by name.
#pragma once

#ifdef _WIN32

namespace kestrane {

// Keeps every later load of a DLL by name (delay-loaded ones included: their helper calls LoadLibrary)
// to the system folder: a DLL of the same name in the program's folder (a downloads folder, say) or in
// the current folder is never taken. Call first thing in the program's entry. SetDefaultDllDirectories is
// looked up rather than imported, as Windows 7 without its loader update lacks it: there the current
// folder at least is taken out of the search. False when only that could be done.
bool restrictLibrarySearch();

}  // namespace kestrane

#endif
