// Sounds: every sound is a WAVE resource of the program's own
// file, played asynchronously; a new sound cuts off the one still playing.
#include "shell/shell.h"
#include <mmsystem.h>

PlaySoundFn SoundPlayer = PlaySoundA;

void PlayResourceSound(unsigned short id)
{
    // SND_RESOURCE | SND_NODEFAULT | SND_ASYNC = 0x00040007: a number without
    // a WAVE resource plays nothing, not even the default sound.
    SoundPlayer(MAKEINTRESOURCEA(id), AppInstance, SND_RESOURCE | SND_NODEFAULT | SND_ASYNC);
}

void StopSound(void)
{
    SoundPlayer(NULL, NULL, 0);
}
