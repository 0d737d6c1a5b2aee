#pragma once

// An entry point for tests only: it changes how send_raw_spooler hands its bytes to the spooler.

#include <windows.h>

namespace tavrel {

using SpoolerWrite = BOOL(WINAPI*)(HANDLE printer, LPVOID bytes, DWORD size, LPDWORD written);

// send_raw_spooler with another WritePrinter, so that a test can make a write fail part-way;
// nullptr puts WritePrinter back.
void write_spooler_data_with(SpoolerWrite write);

}  // namespace tavrel
