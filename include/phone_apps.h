// The dialplan applications for playback.
#pragma once

int phone_apps_load(void);
int phone_apps_unload(void);
