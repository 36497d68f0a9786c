// Opening the files the module reads for phones (served files, phones' own configuration files).
#pragma once

#include <cstdio>

// Opens `path` for reading only when it is a regular file, judged on the opened descriptor, so
// that a FIFO, a device or a symbolic link to one never blocks the caller (the open itself does
// not wait) and a file swapped in between check and open is not read. nullptr otherwise.
FILE *phone_open_regular_file(const char *path);
