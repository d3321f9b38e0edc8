// The shipped program's process entry, in place of a C runtime's start-up: it
// needs no runtime DLL, which the first release of Windows 95 did not have.
// Linked only into the shipped program; the test programs start through the
// C runtime as usual.
#include <windows.h>

#include "shell/text.h"

// The entry that the linker gives a GUI program by default. Windows calls it
// on a stack that may be aligned to 4 bytes only, hence the realignment.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void WinMainCRTStartup(void)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    int show = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
    int code = WinMain(GetModuleHandleA(NULL), NULL, (LPSTR)SkipProgramName(GetCommandLineA()), show);
    ExitProcess((UINT)code);
}
