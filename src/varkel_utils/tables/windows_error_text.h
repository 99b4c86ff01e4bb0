// The message text of a Windows error number.
#ifndef VARKEL_UTILS_TABLES_WINDOWS_ERROR_TEXT_H
#define VARKEL_UTILS_TABLES_WINDOWS_ERROR_TEXT_H

#include <cstdint>

// The system's text for the number (0: the calling thread's last error),
// without a final line end; "Unknown error" when there is none.  The text
// lives in one process-wide buffer that the next call overwrites.
const char* windows_error_text(int32_t code);

#endif
