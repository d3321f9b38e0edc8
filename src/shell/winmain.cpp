// The program's entry: start-up, the message loop, shutdown. Exit code 0 always.
#include "session/session.h"
#include "shell/shell.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
    (void)previous;
    if (AppStart(instance, command_line, show) == 0)
        AppRunMessageLoop();
    WSACleanup();
    return 0;
}
