// File-open flags: the library speaks the Windows C run-time's _O_* numbers
// (they are what the wire and the stored texts carry); this is the one place
// where they become the Linux O_* flags of the system call, and back.
//
// Invariant: every _O_* bit known here has one Linux meaning; text/binary
// mode has none on Linux and is dropped.
#ifndef PLATFORM_OPEN_FLAGS_H
#define PLATFORM_OPEN_FLAGS_H

constexpr int WIN_O_RDONLY = 0x0000;
constexpr int WIN_O_WRONLY = 0x0001;
constexpr int WIN_O_RDWR = 0x0002;
constexpr int WIN_O_APPEND = 0x0008;
constexpr int WIN_O_NOINHERIT = 0x0080;
constexpr int WIN_O_CREAT = 0x0100;
constexpr int WIN_O_TRUNC = 0x0200;
constexpr int WIN_O_EXCL = 0x0400;
constexpr int WIN_O_TEXT = 0x4000;
constexpr int WIN_O_BINARY = 0x8000;

// _O_* flags to the flags of open(2).
int linux_open_flags(int windows_flags);
// open(2) flags (as fcntl F_GETFL reports them) to _O_* flags.
int windows_open_flags(int linux_flags);

#endif
