// Temporary files. The directory is chosen once per process from TMPDIR, TMP
// and TEMP, falling back to the usual system places; every file is created
// empty and private (mode 0600) under a unique name, so a name handed out here
// is never shared with another process. Failing to create one is fatal: the
// callers cannot go on without it.
#pragma once

// The temporary directory, always ending in '/'; the same string every call.
const char *temp_dir_path();

// Creates a new empty file named directory + prefix + six random characters +
// suffix and returns its name as a new checked-malloc string. A null prefix
// means "cc", a null suffix none. Aborts when the file cannot be made.
char *temp_file_create_prefixed(const char *prefix, const char *suffix);
char *temp_file_create(const char *suffix);
