// Resource numbers, shared by the resource script and the program.
#ifndef BWL_RESOURCE_H
#define BWL_RESOURCE_H

// Bare decimal numbers, since the resource compiler reads these lines too.
#define IDI_APP             101
#define IDB_LOGO            102

#define IDW_WELCOME         201
#define IDW_MAIL            202
#define IDW_GOODBYE         203
#define IDW_IM              204
#define IDW_BUDDY_IN        205
#define IDW_BUDDY_OUT       206
#define IDW_MODEM           207

// The menu and its commands run from 300 to 310; WM_COMMAND carries a command's number in 16 bits,
// so keep each one distinct and below 65536.
#define IDR_MAINMENU        300
#define IDM_SIGN_ON         301
#define IDM_SIGN_OFF        302
#define IDM_EXIT            303
#define IDM_READ_MAIL       304
#define IDM_WRITE_MAIL      305
#define IDM_PEOPLE          306
#define IDM_OPEN_WEB        307
#define IDM_HOMETOWN        308
#define IDM_ABOUT           309
#define IDM_IM_BOT          310

#endif
